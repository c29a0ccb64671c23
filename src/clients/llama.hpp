#pragma once
// The local model server: llama.cpp's `llama-server` run as a child process on
// a loopback port, and the streamed chat-completion requests sent to it.
//
// `LlamaServer::start` installs the server this program carries on first use
// (llama_builtin.hpp), checks that the program and the model file are there,
// reserves a free port, starts the server with the requested context, slots,
// GPU offload, KV-cache and thinking settings, and waits (up to 180 s unless told less, polling
// /health every 250 ms) until it answers. Only the process we started counts
// as ready: a health answer from another program on the port is not trusted,
// and when our server lost the port to another program the start is tried
// again on a new one. Dropping the last handle kills the server; a cancel
// kills it at once through the child-process registry. A server that exits
// before it is ready is logged with its last lines of output, and blamed on
// memory only when those (or a kill by the kernel) say so.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clients/http.hpp"
#include "clients/llama_output.hpp"
#include "clients/llm_backend.hpp"
#include "config/process.hpp"
#include "error/error.hpp"

namespace clients::llama {

// The longest a server start waits for the first health answer.
inline constexpr std::chrono::milliseconds kReadyBudget{180'000};

struct ServerOptions {
  std::filesystem::path model_path;
  std::optional<std::filesystem::path> libs_dir;
  std::uint32_t context = 0;  // total tokens, divided among the slots
  bool no_gpu = false;
  std::uint32_t parallel = 1;
  bool thinking_off = false;
  std::chrono::milliseconds ready_within = kReadyBudget;
};

// The command line after the program name, for a server on `port`. The KV cache
// is stored as q8_0 unless BROLVEK_LLM_DISABLE_KV_QUANT is set.
std::vector<std::string> server_arguments(const ServerOptions& options, std::uint16_t port, bool kv_quant);

// "exit code: 3", "exit code: 0xC0000005" (highest bit set), "signal: 9".
std::string exit_text(const config::process::ExitStatus& status);

struct LlamaServer {
  std::string base_url;  // "http://127.0.0.1:<port>"
  std::shared_ptr<const http::Agent> agent;
  std::shared_ptr<OutputTail> output;  // what the server last wrote; none for a server not started here
  std::shared_ptr<config::process::GuardedChild> child;

  static error::Result<std::shared_ptr<LlamaServer>> start(const ServerOptions& options);
};

// Whether a start failed because the server ended while it loaded, as one
// that cannot hold the asked-for context does (a smaller one may start).
bool exited_during_start(const error::AppError& failure);

// The Llama error texts for a local model that cannot run: what is missing and where it goes.
std::optional<error::AppError> missing_parts(const std::filesystem::path& model_path);
error::AppError model_not_on_disk(const std::filesystem::path& model_path);

// ---- Requests ----

// The streamed chat request: sampling settings, the two messages and the schema as
// a strict json_schema response format named "clips".
nlohmann::json chat_request_body(std::string_view system, std::string_view user, const nlohmann::json& schema,
                                 std::uint32_t max_tokens);

// Appends the content deltas to `answer`; true at "[DONE]" or a "stop" finish,
// false when the body ended first. A finish for length is the Truncated failure.
error::Result<bool> read_chat_stream(const http::NextLine& next, std::string& answer);

// A request handle on a running server: its address and agent, not its process.
llm::LlmBackend backend(const LlamaServer& server);

}  // namespace clients::llama
