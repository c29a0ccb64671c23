// The test language-model server as a program: installed as the local model
// server in a test assets tree. See llm_server.hpp for its options and script.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "servers/llm_server.hpp"

namespace {

struct Options {
  std::string script_file;
  std::string record_file;
  std::vector<std::string> argv;  // the server's own command line, recorded whole
  std::string model;
  int port = 0;
  long context = 0;
};

Options parse(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--script" && i + 1 < argc) {
      options.script_file = argv[++i];
    } else if (arg == "--record" && i + 1 < argc) {
      options.record_file = argv[++i];
    } else if (arg == "--") {
      ++i;
      break;
    } else {
      break;
    }
  }
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    options.argv.push_back(arg);
    if (i + 1 >= argc) continue;
    if (arg == "-m") options.model = argv[i + 1];
    if (arg == "--port") options.port = std::atoi(argv[i + 1]);
    if (arg == "-c") options.context = std::atol(argv[i + 1]);
  }
  return options;
}

std::mutex record_mutex;

constexpr std::string_view kStolen = "stolen";

std::string marker_text(const std::filesystem::path& marker) {
  std::ifstream in(marker);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void record(const std::string& file, const nlohmann::json& line) {
  if (file.empty()) return;
  std::lock_guard lock(record_mutex);
  std::ofstream out(file, std::ios::app);
  out << line.dump() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  nlohmann::json script_json = nlohmann::json::object();
  if (!options.script_file.empty()) {
    std::ifstream in(options.script_file);
    script_json = nlohmann::json::parse(in, nullptr, false);
    if (script_json.is_discarded()) {
      std::fprintf(stderr, "unreadable script %s\n", options.script_file.c_str());
      return 2;
    }
  }
  record(options.record_file, {{"argv", options.argv}, {"pid", ::getpid()}});
  if (script_json.contains("say_at_start")) {
    for (const auto& line : script_json["say_at_start"]) std::fprintf(stderr, "%s\n", line.get<std::string>().c_str());
  }
  if (script_json.contains("exit_at_start")) return script_json["exit_at_start"].get<int>();
  if (options.model.empty() || !std::filesystem::is_regular_file(options.model)) {
    std::fprintf(stderr, "failed to load model '%s'\n", options.model.c_str());
    return 1;
  }

  // A context too large for this machine, as the real server fails on it.
  if (script_json.contains("max_context") && options.context > script_json["max_context"].get<long>()) {
    std::fprintf(stderr, "failed to allocate a context of %ld tokens\n", options.context);
    return 1;
  }

  // Another program takes the port before this server binds it: a child in a
  // session of its own serves there while this one fails. This one fails only
  // once the other has answered a health check, so the caller has met a
  // healthy answer that is not its own; the other holds the port until the
  // next start (which finds the marker), so the caller finds it taken however
  // late it looks.
  if (script_json.contains("port_stolen_once")) {
    const std::filesystem::path marker = script_json["port_stolen_once"].get<std::string>();
    if (!std::filesystem::exists(marker)) {
      std::ofstream(marker) << kStolen;
      int answered[2];
      if (::pipe(answered) != 0) return 2;
      if (::fork() == 0) {
        ::setsid();
        ::signal(SIGPIPE, SIG_IGN);
        ::close(answered[0]);
        std::atomic<bool> told{false};
        test_servers::Hooks hooks;
        hooks.on_health = [&] {
          if (!told.exchange(true)) [[maybe_unused]] auto n = ::write(answered[1], "h", 1);
        };
        test_servers::LlmServer impostor(test_servers::Script{}, options.port, hooks);
        for (int i = 0; i < 1200 && marker_text(marker) == kStolen; ++i) ::usleep(50'000);
        ::_exit(0);
      }
      ::close(answered[1]);
      pollfd health{answered[0], POLLIN, 0};
      (void)::poll(&health, 1, 60'000);
      std::fprintf(stderr, "couldn't bind HTTP server socket, port: %d\n", options.port);
      return 1;
    }
    std::ofstream(marker) << "retried";
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  test_servers::Hooks hooks;
  hooks.on_request = [&](const test_servers::Received& request) {
    record(options.record_file, {{"method", request.method}, {"path", request.path}, {"body", request.body}});
  };
  hooks.on_die = [] { ::_exit(3); };
  test_servers::LlmServer server(test_servers::script_from_json(script_json), options.port, hooks);
  if (!server.listening()) {
    std::fprintf(stderr, "couldn't bind HTTP server socket, port: %d\n", options.port);
    return 1;
  }
  int signal = 0;
  sigwait(&stop_signals, &signal);
  return 0;
}
