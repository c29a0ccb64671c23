/*
 * Starts an executable with its standard output on a pipe, watches that pipe for a local address
 * and ends the process again. AppProcess carries the state from call to call: spawn_app fills pid
 * and out, wait_for_url reads from out and sets url, and stop_app puts both numbers back to -1.
 * After a failed start pid is -1, on which wait_for_url returns false and stop_app sends no
 * signal.
 */
#include "app_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

extern char** environ;

namespace test_support {

AppProcess spawn_app(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::filesystem::path& err_file) {
  AppProcess app;
  app.err_file = err_file;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return app;

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const auto& entry : env) {
    // The prefix keeps the equals sign, so that "HOME=" does not also remove "HOMEPAGE=x".
    const auto name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env_text, [&](const std::string& e) { return e.starts_with(name); });
    env_text.push_back(entry);
  }
  std::vector<char*> envp, args;
  // Pointers are taken only now that env_text is complete; adding to it could move the strings.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int rc = posix_spawn(&app.pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    app.pid = -1;
    return app;
  }
  app.out = pipe_fds[0];
  return app;
}

bool wait_for_url(AppProcess& app, std::chrono::seconds limit) {
  if (app.pid < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  static const std::regex kUrl(R"(http://127\.0\.0\.1:\d+/\S*)");
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fd{app.out, POLLIN, 0};
    // Waiting in steps of 200 ms lets the loop check the deadline while the process is silent.
    if (::poll(&fd, 1, 200) <= 0) continue;
    char buffer[512];
    const auto n = ::read(app.out, buffer, sizeof buffer);
    if (n <= 0) return false;  // the process closed its output: it ended
    text.append(buffer, static_cast<std::size_t>(n));
    std::smatch match;
    if (std::regex_search(text, match, kUrl)) {
      app.url = match.str();
      return true;
    }
  }
  return false;
}

int stop_app(AppProcess& app) {
  int status = 0;
  if (app.pid > 0) {
    ::kill(app.pid, SIGTERM);
    ::waitpid(app.pid, &status, 0);
    // The number may be given to another process after waitpid, so a second call must not signal
    // it.
    app.pid = -1;
  }
  if (app.out >= 0) ::close(app.out);
  app.out = -1;
  return status;
}

// A file that cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

}  // namespace test_support
