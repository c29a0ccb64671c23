#include "platform/process_group.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

extern char** environ;

namespace platform::process_group {
namespace {

error::AppError os_error(int code, const std::string& context) {
  std::string text = std::system_category().message(code);
  if (!context.empty()) text = context + ": " + text;
  return error::io(error::IoFailure{code, std::move(text)});
}

// The inherited environment with the command's changes applied, as "NAME=value".
std::vector<std::string> build_environment(const Command& cmd) {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    vars.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  for (const auto& [name, value] : cmd.env) {
    if (value) vars.insert_or_assign(name, *value);
    else vars.erase(name);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

ExitStatus from_wait_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

// Owns the spawn attribute objects so every exit path destroys them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Adds the file action for one output stream; for a pipe, creates it and keeps
// the parent's end in `parent_end`.
int route_output(SpawnSetup& setup, Stdio mode, int target_fd, std::optional<Pipe>& parent_end,
                 Pipe& child_end) {
  switch (mode) {
    case Stdio::Inherit:
      return 0;
    case Stdio::Null:
      return posix_spawn_file_actions_addopen(&setup.actions, target_fd, "/dev/null", O_WRONLY, 0);
    case Stdio::Pipe: {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) return errno;
      parent_end.emplace(fds[0]);
      child_end = Pipe(fds[1]);
      // dup2 clears close-on-exec on the target descriptor.
      return posix_spawn_file_actions_adddup2(&setup.actions, fds[1], target_fd);
    }
  }
  return 0;
}

}  // namespace

Command command(std::string program, std::vector<std::string> args) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}

Pipe::Pipe(Pipe&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Pipe::~Pipe() { close(); }

void Pipe::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

error::Result<std::size_t> Pipe::read_some(std::span<char> buffer) {
  if (fd_ < 0) return error::fail(os_error(EBADF, "read from a closed pipe"));
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return error::fail(os_error(errno, "read from child pipe"));
  }
}

error::Result<std::string> Pipe::read_to_end() {
  std::string out;
  char buffer[8192];
  for (;;) {
    auto n = read_some(buffer);
    if (!n) return error::fail(n.error());
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

error::Result<bool> Pipe::read_exact(std::span<char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = read_some(buffer.subspan(filled));
    if (!n) return error::fail(n.error());
    if (*n == 0) return false;
    filled += *n;
  }
  return true;
}

std::string describe(const ExitStatus& status) {
  if (status.code) return "exit code " + std::to_string(*status.code);
  if (status.signal) return "signal " + std::to_string(*status.signal);
  return "unknown exit";
}

error::Result<ProcessGroup> spawn(const Command& cmd) {
  if (cmd.program.empty()) return error::fail(os_error(ENOENT, "empty program name"));
  SpawnSetup setup;
  ProcessGroup group;
  Pipe child_out;
  Pipe child_err;

  int rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = route_output(setup, cmd.stdout_mode, 1, group.stdout_pipe, child_out);
  if (rc == 0) rc = route_output(setup, cmd.stderr_mode, 2, group.stderr_pipe, child_err);
  // Nothing but 0-2 reaches the child, whatever libraries left open without close-on-exec.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (rc == 0 && cmd.cwd) rc = posix_spawn_file_actions_addchdir_np(&setup.actions, cmd.cwd->c_str());
  if (rc != 0) return error::fail(os_error(rc, "prepare child process"));

  // A new session: its own process group and no controlling terminal. Signals
  // start from their defaults whatever this process blocks or ignores.
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t default_signals;
  sigfillset(&default_signals);
  sigdelset(&default_signals, SIGKILL);
  sigdelset(&default_signals, SIGSTOP);
  posix_spawnattr_setsigmask(&setup.attr, &empty_mask);
  posix_spawnattr_setsigdefault(&setup.attr, &default_signals);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_texts;
  argv_texts.reserve(cmd.args.size() + 1);
  argv_texts.push_back(cmd.program);
  argv_texts.insert(argv_texts.end(), cmd.args.begin(), cmd.args.end());
  std::vector<std::string> env_texts = build_environment(cmd);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);

  pid_t pid = -1;
  bool search_path = cmd.program.find('/') == std::string::npos;
  rc = search_path ? posix_spawnp(&pid, cmd.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data())
                   : posix_spawn(&pid, cmd.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return error::fail(os_error(rc, "failed to start " + cmd.program));
  group.pid = pid;
  // child_out / child_err close here: the parent keeps only its read ends.
  return group;
}

void kill_group(pid_t pgid) {
  if (pgid > 0) ::kill(-pgid, SIGKILL);
}

error::Result<std::optional<ExitStatus>> try_reap(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return std::optional<ExitStatus>(from_wait_status(status));
    if (r == 0) return std::optional<ExitStatus>();
    if (errno != EINTR) return error::fail(os_error(errno, "wait for child process"));
  }
}

error::Result<ExitStatus> reap(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return from_wait_status(status);
    if (errno != EINTR) return error::fail(os_error(errno, "wait for child process"));
  }
}

}  // namespace platform::process_group
