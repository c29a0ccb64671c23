#pragma once
// A small OpenAI-compatible language-model server on a loopback port, for
// tests. It serves "/health" and answers every other request from a script:
//
//   - a list of replies, answered in order (the last one repeats), or
//   - a function of the received request (C++ callers), or
//   - rules in a JSON script file: the first rule whose "when" text occurs in
//     the request's path or body answers it (the program form, see below).
//
// Replies can stream a body in pieces (the local chat stream and the cloud
// Responses event stream have builders below), carry any status and headers
// (Retry-After), stall with the connection open, drop the connection, or, in
// the program, end the whole process. Every request is recorded.
//
// The same server runs as a program, `brolvek_llm_test_server`, which takes the
// local model server's command line (it binds --host/--port, exits like the
// real one when -m names no file) after its own options:
//   --script FILE   the JSON script (below); none answers 404
//   --record FILE   one JSON line per event: {"argv":[...]} first, then each request
//   --           ends the own options
// Script file:
//   {"health_delay_ms": 0,      // "/health" answers 503 for this long after start
//    "say_at_start": ["line"],  // written to standard error first, one line each
//    "exit_at_start": 3,        // exit with this code before binding (a failed start)
//    "max_context": 20000,      // exit with 1 when -c asks for more (too little memory)
//    "port_stolen_once": FILE,  // unless FILE exists (then create it): another process
//                               // serves /health on the port and this one exits 1 once
//                               // that process has answered a health check; it holds the
//                               // port until the next start finds FILE (at most 60 s)
//    "replies": [reply, ...],
//    "rules": [{"when": "text", "reply": reply}, ...]}
// A reply: {"status": 200, "headers": {"Retry-After": "3"}, "body": "...",
//   "chat": "answer" | "responses": "answer"   (a whole streamed answer),
//   "finish_reason": "length", "chunks": ["raw piece", ...], "chunk_delay_ms": 5,
//   "stall": true, "drop": true, "die": true}
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_servers {

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/json";
  std::string body;                 // sent whole when there are no chunks
  std::vector<std::string> chunks;  // streamed in order, each flushed
  std::chrono::milliseconds chunk_delay{0};
  bool stall = false;  // after the chunks, keep the connection open and silent
  bool drop = false;   // after the chunks, break the connection
  bool die = false;    // after the chunks, end the process (the program only)
};

struct Received {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string target;  // the request line's target as sent: percent-encoding kept, query included
  nlohmann::json json() const;  // the body parsed, or null
};

using Responder = std::function<Reply(const Received&)>;

struct Script {
  std::vector<Reply> replies;
  Responder respond;  // when set, answers every request
  std::chrono::milliseconds health_delay{0};
};

// ---- Reply builders ----

// The local chat stream: `text` in `pieces` content deltas, the finish reason, "[DONE]".
Reply chat_answer(std::string_view text, int pieces = 3, std::string_view finish_reason = "stop");
// The cloud event stream: `text` in `pieces` output-text deltas, then "response.completed".
Reply responses_answer(std::string_view text, int pieces = 3);
// Server-sent events from raw lines (each gets "\n"), as one streamed body.
Reply event_lines(const std::vector<std::string>& lines);
// `event` repeated until `total_bytes` are sent, then `last`: a long stream.
Reply repeated_events(std::string_view event, std::size_t total_bytes, std::string_view last);
// An error status with a JSON body and optional headers.
Reply error_reply(int status, const nlohmann::json& body,
                  std::vector<std::pair<std::string, std::string>> headers = {});
// A reply described in the script file's form.
Reply reply_from_json(const nlohmann::json& value);
Script script_from_json(const nlohmann::json& value);

// ---- The server ----

struct ServerState;

// What the program adds: recording to its file, and ending the process.
struct Hooks {
  std::function<void(const Received&)> on_request;
  std::function<void()> on_die;
  std::function<void()> on_health;  // after each "/health" answer
};

class LlmServer {
 public:
  // Binds 127.0.0.1 on a free port (or `port`) and serves on a thread;
  // `listening()` is false when the port could not be bound.
  explicit LlmServer(Script script, int port = 0, Hooks hooks = {});
  ~LlmServer();
  LlmServer(const LlmServer&) = delete;
  LlmServer& operator=(const LlmServer&) = delete;

  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  bool listening() const;
  // Every request but "/health", in arrival order.
  std::vector<Received> received() const;
  // Requests currently being answered (a stalled stream counts until it ends).
  int open_streams() const;

 private:
  std::shared_ptr<ServerState> state_;
};

// Path of the built program (for test assets trees).
std::string program_path();

}  // namespace test_servers
