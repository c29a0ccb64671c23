#pragma once
// The real executable in a child process, for start-up and window tests.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/files.hpp"

extern char** environ;

namespace test_support {

struct AppProcess {
  pid_t pid = -1;
  int out = -1;                    // read end of its standard output
  std::string output;              // what it printed so far
  std::filesystem::path err_file;  // where its standard error goes
  std::string url;                 // the one-time address it printed
};

// Runs `argv` (argv[0] a path) with `env` entries ("NAME=value") replacing or
// added to this process's environment; standard error goes to `err_file`.
inline AppProcess spawn_app(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                            const std::filesystem::path& err_file) {
  AppProcess app;
  app.err_file = err_file;
  int pipe_fds[2];
  // Close-on-exec: a process spawned meanwhile from another thread must not
  // hold this one's output open (its reader would wait for that one too).
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return app;

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const auto& entry : env) {
    const auto name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env_text, [&](const std::string& e) { return e.starts_with(name); });
    env_text.push_back(entry);
  }
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  // Its own process group, so that a stop reaches whatever it started too.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int rc = posix_spawnp(&app.pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    app.pid = -1;
    return app;
  }
  app.out = pipe_fds[0];
  return app;
}

// Reads the process's output until `pattern` matches it; the match, or nothing
// when the process closed its output or the time ran out.
inline std::optional<std::string> wait_for_output(AppProcess& app, const std::regex& pattern,
                                                  std::chrono::seconds limit) {
  if (app.pid < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::smatch match;
  while (!std::regex_search(app.output, match, pattern)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pollfd fd{app.out, POLLIN, 0};
    if (::poll(&fd, 1, 200) <= 0) continue;
    char buffer[4096];
    const auto n = ::read(app.out, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    app.output.append(buffer, static_cast<std::size_t>(n));
  }
  return match.str(1).empty() ? match.str() : match.str(1);
}

// Waits until the process prints its address.
inline bool wait_for_url(AppProcess& app, std::chrono::seconds limit) {
  static const std::regex kUrl(R"(http://127\.0\.0\.1:\d+/\S*)");
  auto url = wait_for_output(app, kUrl, limit);
  if (url) app.url = *url;
  return url.has_value();
}

// The wait status once the process has ended.
inline int wait_for_exit(AppProcess& app) {
  int status = 0;
  if (app.pid > 0) ::waitpid(app.pid, &status, 0);
  app.pid = -1;
  if (app.out >= 0) ::close(app.out);
  app.out = -1;
  return status;
}

// Sends SIGTERM to the process and returns its wait status.
inline int stop_app(AppProcess& app) {
  if (app.pid > 0) ::kill(app.pid, SIGTERM);
  return wait_for_exit(app);
}

// Ends the process and everything in its group at once.
inline int kill_group(AppProcess& app) {
  if (app.pid > 0) ::kill(-app.pid, SIGKILL);
  return wait_for_exit(app);
}

}  // namespace test_support
