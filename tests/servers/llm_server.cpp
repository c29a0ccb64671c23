/*
 * Turns scripted replies into real HTTP answers on a loopback socket. The builders and JSON
 * readers only produce plain Reply and Script values; nothing is sent until ServerState::serve
 * picks a reply for a request and either sets a whole body or streams the chunks. The HTTP
 * library's threads share one ServerState, where the mutex guards the request log and the reply
 * position, and atomics carry the stop flag and the stream count. Script and hooks are stored
 * before the listening thread starts, and the destructor raises the stop flag before joining it.
 */
#include "servers/llm_server.hpp"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>
#include <utility>

namespace test_servers {

namespace {

using std::chrono::milliseconds;

// dump() without an indent writes one line and escapes newlines inside strings, so the blank line
// added here ends exactly one event.
std::string sse_data(const nlohmann::json& data) { return "data: " + data.dump() + "\n\n"; }

// `text` cut into at most `pieces` parts of nearly equal size.
std::vector<std::string> split(std::string_view text, int pieces) {
  std::vector<std::string> parts;
  const std::size_t count = std::max(1, pieces);
  // Rounds up so that the parts never exceed `count`: 10 bytes in 3 pieces give (10 + 2) / 3 = 4,
  // hence parts of 4, 4 and 2. There can be fewer, as 4 bytes in 3 pieces become 2 and 2. Empty
  // text gives no parts.
  const std::size_t size = std::max<std::size_t>(1, (text.size() + count - 1) / count);
  for (std::size_t at = 0; at < text.size(); at += size) parts.emplace_back(text.substr(at, size));
  return parts;
}

Reply streamed(std::vector<std::string> chunks) {
  Reply reply;
  reply.content_type = "text/event-stream";
  reply.chunks = std::move(chunks);
  return reply;
}

}  // namespace

nlohmann::json Received::json() const {
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json() : parsed;
}

Reply chat_answer(std::string_view text, int pieces, std::string_view finish_reason) {
  std::vector<std::string> chunks;
  for (const auto& part : split(text, pieces)) {
    chunks.push_back(sse_data({{"choices", {{{"index", 0}, {"delta", {{"content", part}}}, {"finish_reason", nullptr}}}}}));
  }
  // The finish reason travels in a chunk of its own with an empty delta, while the content chunks
  // before it carry null. Empty text still yields this chunk and the end marker.
  chunks.push_back(sse_data({{"choices", {{{"index", 0}, {"delta", nlohmann::json::object()}, {"finish_reason", finish_reason}}}}}));
  chunks.push_back("data: [DONE]\n\n");
  return streamed(std::move(chunks));
}

Reply responses_answer(std::string_view text, int pieces) {
  std::vector<std::string> chunks;
  for (const auto& part : split(text, pieces)) {
    chunks.push_back("event: response.output_text.delta\n" +
                     sse_data({{"type", "response.output_text.delta"}, {"delta", part}}));
  }
  chunks.push_back("event: response.completed\n" +
                   sse_data({{"type", "response.completed"}, {"response", {{"status", "completed"}}}}));
  return streamed(std::move(chunks));
}

Reply event_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> chunks;
  // Each line is a separate chunk, so a chunk delay falls between lines. An empty line sends just
  // "\n", which closes the event formed by the lines before it.
  for (const auto& line : lines) chunks.push_back(line + "\n");
  return streamed(std::move(chunks));
}

Reply repeated_events(std::string_view event, std::size_t total_bytes, std::string_view last) {
  constexpr std::size_t kChunkBytes = 64 * 1024;
  std::vector<std::string> chunks;
  std::string chunk;
  // Counts whole events, so the total may pass `total_bytes`: 100-byte events with a total of 250
  // send 300 bytes. `event` must not be empty, since its size is the loop's step.
  for (std::size_t sent = 0; sent < total_bytes; sent += event.size()) {
    chunk += event;
    if (chunk.size() >= kChunkBytes) chunks.push_back(std::exchange(chunk, {}));
  }
  chunk += last;
  chunks.push_back(std::move(chunk));
  return streamed(std::move(chunks));
}

Reply error_reply(int status, const nlohmann::json& body, std::vector<std::pair<std::string, std::string>> headers) {
  Reply reply;
  reply.status = status;
  reply.headers = std::move(headers);
  // A JSON string is sent as its raw text without quotes, which lets a test answer with a body
  // that is not JSON.
  reply.body = body.is_string() ? body.get<std::string>() : body.dump();
  return reply;
}

Reply reply_from_json(const nlohmann::json& value) {
  Reply reply;
  if (value.contains("chat")) {
    reply = chat_answer(value["chat"].get<std::string>(), 3, value.value("finish_reason", "stop"));
  } else if (value.contains("responses")) {
    reply = responses_answer(value["responses"].get<std::string>());
  } else if (value.contains("chunks")) {
    reply = streamed(value["chunks"].get<std::vector<std::string>>());
  }
  // Set after the builders, so a status, headers or body in the script also apply to a streamed
  // answer. A body given beside non-empty chunks is not sent, because serve() then streams only
  // the chunks.
  reply.status = value.value("status", 200);
  if (value.contains("body")) {
    const auto& body = value["body"];
    reply.body = body.is_string() ? body.get<std::string>() : body.dump();
  }
  if (value.contains("headers")) {
    for (const auto& [name, header] : value["headers"].items()) reply.headers.emplace_back(name, header.get<std::string>());
  }
  reply.chunk_delay = milliseconds(value.value("chunk_delay_ms", 0));
  reply.stall = value.value("stall", false);
  reply.drop = value.value("drop", false);
  reply.die = value.value("die", false);
  return reply;
}

Script script_from_json(const nlohmann::json& value) {
  Script script;
  script.health_delay = milliseconds(value.value("health_delay_ms", 0));
  for (const auto& reply : value.value("replies", nlohmann::json::array())) script.replies.push_back(reply_from_json(reply));
  const auto rules = value.value("rules", nlohmann::json::array());
  if (!rules.empty()) {
    std::vector<std::pair<std::string, Reply>> table;
    for (const auto& rule : rules) table.emplace_back(rule.value("when", ""), reply_from_json(rule["reply"]));
    auto fallback = script.replies;
    // Shared because copies of the responder must advance one position, and atomic because
    // answer() calls the responder without holding the mutex. Only requests that match no rule
    // advance it: with two fallback replies they get the first, the second, then the second again.
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    script.respond = [table, fallback, next](const Received& request) {
      for (const auto& [when, reply] : table) {
        if (request.path.find(when) != std::string::npos || request.body.find(when) != std::string::npos) return reply;
      }
      if (fallback.empty()) return error_reply(404, {{"error", {{"message", "no rule matched"}}}});
      return fallback[std::min(next->fetch_add(1), fallback.size() - 1)];
    };
  }
  return script;
}

struct ServerState {
  Script script;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::atomic<bool> stopping{false};
  std::atomic<int> open{0};
  mutable std::mutex mutex;
  std::vector<Received> received;
  std::size_t next_reply = 0;
  std::function<void(const Received&)> on_request;  // the program records here
  std::function<void()> on_die;
  std::function<void()> on_health;

  Reply answer(const Received& request) {
    // Called outside the lock, so requests can run the responder in parallel and it must guard its
    // own state.
    if (script.respond) return script.respond(request);
    std::lock_guard lock(mutex);
    if (script.replies.empty()) return error_reply(404, {{"error", {{"message", "no scripted reply"}}}});
    return script.replies[std::min(next_reply++, script.replies.size() - 1)];
  }

  // Sleeps unless the server stops first; false when it stopped.
  bool pause(milliseconds time) {
    // Sleeps in 5 ms slices so that a long chunk delay does not hold up the server's shutdown.
    const auto until = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < until) {
      if (stopping) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return !stopping;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    Received request{req.method, req.path, {}, req.body, req.target};
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      request.headers[lower] = value;
    }
    {
      // Recorded before the reply is chosen, so a client that has its answer will find the request
      // in received().
      std::lock_guard lock(mutex);
      received.push_back(request);
    }
    if (on_request) on_request(request);
    const Reply reply = answer(request);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    // Stall, drop and die need control of the connection, so they go through the provider below
    // even without chunks; `body` is not sent then.
    if (reply.chunks.empty() && !reply.stall && !reply.drop && !reply.die) {
      res.set_content(reply.body, reply.content_type);
      return;
    }
    ++open;
    // The provider runs after this function has returned, so it holds its own copy of the reply.
    // It handles the whole stream in one call, and Leave lowers the count on every way out.
    res.set_chunked_content_provider(reply.content_type, [this, reply](std::size_t, httplib::DataSink& sink) {
      struct Leave {
        std::atomic<int>& open;
        ~Leave() { --open; }
      } leave{open};
      for (const auto& chunk : reply.chunks) {
        if (reply.chunk_delay.count() > 0 && !pause(reply.chunk_delay)) return false;
        if (!sink.write(chunk.data(), chunk.size())) return false;
      }
      if (reply.die && on_die) on_die();
      // Returning false without done() ends the connection before the final chunk of the chunked
      // encoding, so the client sees a body cut short.
      if (reply.drop || reply.die) return false;
      // Holds the connection until the client goes away or the server stops.
      if (reply.stall) {
        while (!stopping && sink.is_writable()) std::this_thread::sleep_for(milliseconds(5));
        return false;
      }
      sink.done();
      return true;
    });
  }
};

LlmServer::LlmServer(Script script, int port, Hooks hooks) : state_(std::make_shared<ServerState>()) {
  auto& s = *state_;
  s.script = std::move(script);
  s.on_request = std::move(hooks.on_request);
  s.on_die = std::move(hooks.on_die);
  s.on_health = std::move(hooks.on_health);
  s.server.set_tcp_nodelay(true);
  // Registered before the catch-all patterns because the first matching handler wins; health
  // checks therefore neither enter the log nor use up a reply.
  s.server.Get("/health", [&s](const httplib::Request&, httplib::Response& res) {
    const bool loading = std::chrono::steady_clock::now() - s.started < s.script.health_delay;
    res.status = loading ? 503 : 200;
    res.set_content(loading ? R"({"error":{"message":"Loading model"}})" : R"({"status":"ok"})", "application/json");
    if (s.on_health) s.on_health();
  });
  const auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.serve(req, res); };
  s.server.Get(".*", handler);
  s.server.Post(".*", handler);
  s.server.Put(".*", handler);
  s.port = port == 0 ? s.server.bind_to_any_port("127.0.0.1") : (s.server.bind_to_port("127.0.0.1", port) ? port : -1);
  // Without a bound port no thread starts, which is why the destructor checks joinable().
  if (s.port <= 0) return;
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  // A stop before the loop runs would be lost, and the destructor would wait forever.
  while (!s.server.is_running()) std::this_thread::sleep_for(milliseconds(1));
}

LlmServer::~LlmServer() {
  // Must come before the join: stalled and delayed streams end only on this flag or when their
  // client leaves, and the listening thread waits for its workers.
  state_->stopping = true;
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

int LlmServer::port() const { return state_->port; }
std::string LlmServer::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }
bool LlmServer::listening() const { return state_->port > 0; }

std::vector<Received> LlmServer::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

int LlmServer::open_streams() const { return state_->open.load(); }

std::string program_path() { return BROLVEK_LLM_TEST_SERVER; }

}  // namespace test_servers
