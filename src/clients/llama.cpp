/*
 * Starts a local model server as a child process and hands it over once it answers on its loopback
 * port. A start makes sure the program and model file are present, picks a free port, spawns the
 * server with its output piped, then polls its health address. Each poll ends in one of four ways:
 * ready, a new attempt on another port, a failure, or another wait. The port is released before
 * the server binds it, so another program can take it in between, and the retry covers that case.
 * One deadline spans the attempts together.
 */
#include "clients/llama.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "clients/llama_builtin.hpp"
#include "config/assets.hpp"
#include "config/cancel.hpp"
#include "config/ort.hpp"
#include "error/try.hpp"
#include "platform/listening.hpp"

namespace clients::llama {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view kProgram = "llama-server";
constexpr milliseconds kHealthDeadline{2'000};
constexpr milliseconds kPollInterval{250};
// Both messages built in stopped_at_start begin with this text, and exited_during_start recognises
// them by it. Rewording one message alone would break that match.
constexpr std::string_view kExitedDuringStartup = "llama-server exited during startup";
constexpr int kPortAttempts = 3;
// How long a server that exited is given to hand over the rest of its output.
constexpr milliseconds kLastWordsWait{500};

// Binds 127.0.0.1:0 and reads the port the system chose; the listener closes at once.
error::Result<std::uint16_t> reserve_port() {
  // Close-on-exec keeps this short-lived descriptor out of a child that another thread spawns
  // meanwhile; an inherited copy would keep the port bound.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return error::fail(error::llama(fmt::format("could not reserve a port: {}", std::strerror(errno))));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // The code is copied first because close may overwrite errno.
    const int code = errno;
    ::close(fd);
    return error::fail(error::llama(fmt::format("could not reserve a port: {}", std::strerror(code))));
  }
  // In and out: getsockname reads the buffer size from here and writes the address length back.
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int code = errno;
    ::close(fd);
    return error::fail(error::llama(fmt::format("could not read reserved port: {}", std::strerror(code))));
  }
  ::close(fd);
  // The port is stored in network byte order. Port 8080 is the bytes 1F 90, which a little-endian
  // machine would read as 36895 without ntohs.
  return ntohs(address.sin_port);
}

config::process::Command server_command(const std::filesystem::path& program, const ServerOptions& options,
                                        std::uint16_t port) {
  // The flag turns quantisation off, so it is negated: with it unset, kv_quant is true.
  auto command = config::process::command(program.string(), server_arguments(options, port,
                                                                             !config::ort::env_flag("BROLVEK_LLM_DISABLE_KV_QUANT")));
  command.stdout_mode = config::process::Stdio::Pipe;
  command.stderr_mode = config::process::Stdio::Pipe;
  if (options.libs_dir) {
    // The server finds its shared libraries beside it.
    command.cwd = *options.libs_dir;
    const char* inherited = std::getenv("PATH");
    const std::string libs = options.libs_dir->string();
    // An unset or empty variable gives the folder alone. Joining regardless would leave a trailing
    // colon, an empty entry that is searched as the current directory. With libs "/a" and PATH
    // "/usr/bin" the child gets "/a:/usr/bin".
    command.env["PATH"] = inherited && *inherited ? libs + ":" + inherited : libs;
    const char* libraries = std::getenv("LD_LIBRARY_PATH");
    command.env["LD_LIBRARY_PATH"] = libraries && *libraries ? libs + ":" + libraries : libs;
  }
  return command;
}

bool port_taken_by_another(std::uint16_t port) { return platform::listening::is_listened_on(port); }

enum class Outcome { Ready, Retry };

// A server that ended before it was ready, told with its own last words: in
// the log whole, and as the failure's reason when they (or the kernel's kill
// for memory) say it ran out of memory.
error::AppError stopped_at_start(const config::process::ExitStatus& status, OutputTail& output) {
  const auto said = output.lines_after_end(kLastWordsWait);
  const auto how = exit_text(status);
  if (said.empty()) {
    // Passing data() to %s works because the view covers a whole string literal, which ends in a
    // null byte.
    std::fprintf(stderr, "llm: %s (%s) without a word\n", kExitedDuringStartup.data(), how.c_str());
  } else {
    std::fprintf(stderr, "llm: %s (%s); its last output:\n", kExitedDuringStartup.data(), how.c_str());
    for (const auto& line : said) std::fprintf(stderr, "llm:   %s\n", line.c_str());
  }
  // An exit without a signal leaves the optional empty, which compares unequal to SIGKILL, so the
  // output alone then decides.
  if (status.signal == SIGKILL || says_out_of_memory(said)) {
    return error::llama(fmt::format(
        "{} ({}). The most likely cause is too little memory for the requested context \u2014 try fewer workers "
        "for this stage.",
        kExitedDuringStartup, how));
  }
  return error::llama(fmt::format("{} ({})", kExitedDuringStartup, how));
}

// Waits for our server on `port` to answer its health check.
// The wait's budget as the failure says it: whole seconds, rounded up.
std::string budget_text(milliseconds budget) {
  // 1500 ms gives (1500 + 999) / 1000 = 2 and 180000 ms stays 180; a negative budget reads as 0.
  return fmt::format("{} seconds", (std::max<std::int64_t>(budget.count(), 0) + 999) / 1000);
}

// Probes first, then looks for an exit, then at the clock, so even a spent budget gets one probe.
// That probe and the pause can carry the wait somewhat past the deadline.
error::Result<Outcome> wait_until_ready(LlamaServer& server, std::uint16_t port, bool last_attempt,
                                        std::chrono::steady_clock::time_point deadline, milliseconds budget) {
  for (;;) {
    if (config::cancel::is_cancelled()) return error::fail(error::llama("aborted: interrupted"));
    http::Request health;
    health.url = server.base_url + "/health";
    health.deadline = kHealthDeadline;
    // While the model loads, llama-server answers /health with 503, which fails the status test
    // below and keeps the loop going. A refused connection or a timeout does the same.
    auto answer = http::send(*server.agent, std::move(health), config::cancel::is_cancelled);
    // A health answer counts only when our own process group holds the port.
    if (answer && answer->status() < 400 && platform::listening::group_listens_on(server.child->pid(), port)) {
      return Outcome::Ready;
    }
    // An error from try_wait is treated as still running; the deadline then bounds the wait.
    auto exited = server.child->try_wait();
    if (exited && *exited) {
      // Our child has already exited here, so a listener on the port points to another program.
      // The last attempt reports the exit instead of asking for a retry.
      if (!last_attempt && port_taken_by_another(port)) return Outcome::Retry;
      return error::fail(stopped_at_start(**exited, *server.output));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return error::fail(error::llama("llama-server did not become ready within " + budget_text(budget)));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

std::vector<std::string> server_arguments(const ServerOptions& options, std::uint16_t port, bool kv_quant) {
  std::vector<std::string> args = {"-m",     options.model_path.string(), "-ngl", options.no_gpu ? "0" : "99",
                                   "--host", "127.0.0.1",                 "--port", std::to_string(port),
                                   "--no-webui"};
  if (options.thinking_off) {
    args.insert(args.end(), {"--jinja", "--chat-template-kwargs", R"({"enable_thinking":false})"});
  }
  args.insert(args.end(), {"-c", std::to_string(options.context)});
  if (kv_quant) args.insert(args.end(), {"--cache-type-k", "q8_0", "--cache-type-v", "q8_0"});
  if (options.parallel > 1) args.insert(args.end(), {"--parallel", std::to_string(options.parallel), "--cont-batching"});
  return args;
}

std::string exit_text(const config::process::ExitStatus& status) {
  // The signal is tested first, and a status with neither signal nor code reads "exit code: 0". A
  // code of -1 prints as 0xffffffff.
  if (status.signal) return fmt::format("signal: {}", *status.signal);
  const int code = status.code.value_or(0);
  if (code < 0) return fmt::format("exit code: {:#x}", static_cast<std::uint32_t>(code));
  return fmt::format("exit code: {}", code);
}

bool exited_during_start(const error::AppError& failure) {
  return failure.kind == error::ErrorKind::Llama && failure.text.starts_with(kExitedDuringStartup);
}

std::optional<error::AppError> missing_parts(const std::filesystem::path& model_path) {
  // The error_code overload keeps is_regular_file from throwing; a path that cannot be examined
  // counts as missing.
  std::error_code ec;
  const auto program = config::assets::tool_path(kProgram);
  // A carried server is there by the time it starts (LlamaServer::start installs it).
  if (!builtin::carried() && (!std::filesystem::is_regular_file(program, ec) || ::access(program.c_str(), X_OK) != 0)) {
    return error::llama(fmt::format("llama-server is not installed: {}", config::assets::bundled_tool_path(kProgram).parent_path().string()));
  }
  if (!std::filesystem::is_regular_file(model_path, ec)) return model_not_on_disk(model_path);
  return std::nullopt;
}

error::AppError model_not_on_disk(const std::filesystem::path& model_path) {
  return error::llama(fmt::format("model file not on disk: {}", model_path.string()));
}

error::Result<std::shared_ptr<LlamaServer>> LlamaServer::start(const ServerOptions& requested) {
  // Installation comes before missing_parts, which skips its program check when a server is
  // carried and relies on this step.
  BROLVEK_TRY(installed, builtin::install_for_start());
  ServerOptions options = requested;
  // Our own server loads its CPU variant from its library folder, which a
  // first run has only just written.
  if (*installed == builtin::Installed::Current || *installed == builtin::Installed::Written) {
    // This replaces the caller's folder; for a user's own server, or when none is carried, the
    // caller's choice stands.
    options.libs_dir = config::assets::root() / "llama-libs";
  }
  if (auto missing = missing_parts(options.model_path)) return error::fail(std::move(*missing));
  const auto program = config::assets::tool_path(kProgram);
  const auto deadline = std::chrono::steady_clock::now() + options.ready_within;
  // The loop needs no bound of its own: wait_until_ready never returns Retry on attempt
  // kPortAttempts, so that attempt ends in a server or a failure.
  for (int attempt = 1;; ++attempt) {
    BROLVEK_TRY(port, reserve_port());
    auto child = config::process::spawn_guarded(server_command(program, options, *port));
    if (!child) {
      return error::fail(error::llama(
          fmt::format("failed to start llama-server ({}): {}", program.string(), error::display(child.error()))));
    }
    auto server = std::make_shared<LlamaServer>();
    server->base_url = fmt::format("http://127.0.0.1:{}", *port);
    // The agent sets no overall deadline, so a long streamed answer is limited by silence alone;
    // health probes bring their own.
    server->agent = std::make_shared<http::Agent>(http::Timeouts{milliseconds(30'000), milliseconds(300'000), {}});
    // The pipes are taken before the next line moves the child away.
    server->output = std::make_shared<OutputTail>(child->take_stdout(), child->take_stderr());
    server->child = std::make_shared<config::process::GuardedChild>(std::move(*child));
    // On failure the handle drops here and the child is killed and reaped.
    BROLVEK_TRY(outcome, wait_until_ready(*server, *port, attempt == kPortAttempts, deadline, options.ready_within));
    if (*outcome == Outcome::Ready) return server;
  }
}

}  // namespace clients::llama
