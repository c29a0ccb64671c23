#include "platform/process_group.hpp"

#include "error/try.hpp"
#include "platform/thread_priority.hpp"

#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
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

// What the child needs, prepared before the fork: after it the child may
// only make system calls (no allocation, no locks).
struct ChildPlan {
  std::string program;  // the resolved path
  std::vector<std::string> argv_texts;
  std::vector<std::string> env_texts;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* cwd = nullptr;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
  int stdout_end = -1;  // the child's end of a pipe
  int stderr_end = -1;
  int report_fd = -1;   // close-on-exec: the child writes errno here when it cannot start
  pid_t parent = -1;
  int nice = 0;         // the command's nice level, else that of the thread that asked
  bool idle = false;
  rlim_t max_file_bytes = RLIM_INFINITY;
};

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A bare name is looked up on this process's PATH, as a shell would.
std::optional<std::string> resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

[[noreturn]] void child_fails(int report_fd, int code) {
  [[maybe_unused]] auto written = ::write(report_fd, &code, sizeof code);
  ::_exit(127);
}

// Points `target` at /dev/null, at a pipe's end, or leaves it as inherited.
bool route_child_output(Stdio mode, int pipe_end, int target) {
  if (mode == Stdio::Inherit) return true;
  if (mode == Stdio::Pipe) return ::dup2(pipe_end, target) == target;
  const int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd < 0) return false;
  const bool ok = ::dup2(null_fd, target) == target;
  ::close(null_fd);
  return ok;
}

// Runs in the forked child: system calls only.
[[noreturn]] void exec_child(const ChildPlan& plan) {
  // Signal handlers of the application must never run here: every signal
  // starts from its default, then the mask the parent blocked is lifted.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &defaults, nullptr);
  }
  // A session of its own: its own process group, no controlling terminal.
  if (::setsid() < 0) child_fails(plan.report_fd, errno);
  // Die with the application, even when it is killed outright. The parent
  // may have died before this call: then the child is already an orphan.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fails(plan.report_fd, errno);
  if (::getppid() != plan.parent) ::_exit(127);
  // The shared forking thread has whatever level the thread that made it
  // had: the child takes the level its command names, else that of the
  // thread that asked for it.
  // Its session's scheduling group is left as it is. Going below the
  // forker's level may be refused without privilege; the child then keeps it.
  (void)::setpriority(PRIO_PROCESS, 0, plan.nice);
  if (plan.idle) {
    struct sched_param none {};
    if (::sched_setscheduler(0, SCHED_IDLE, &none) != 0) ::setpriority(PRIO_PROCESS, 0, 19);
    // The new session is a scheduling group of its own where the kernel
    // groups sessions (autogroup), and groups share the cores as equals
    // whatever their tasks' policy: the group itself steps back too.
    const int group = ::open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
    if (group >= 0) {
      [[maybe_unused]] auto written = ::write(group, "19", 2);
      ::close(group);
    }
  }

  if (plan.max_file_bytes != RLIM_INFINITY) {
    const rlimit limit{plan.max_file_bytes, plan.max_file_bytes};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) child_fails(plan.report_fd, errno);
  }

  const int in_fd = ::open("/dev/null", O_RDONLY);
  if (in_fd < 0 || ::dup2(in_fd, 0) != 0) child_fails(plan.report_fd, errno);
  if (in_fd != 0) ::close(in_fd);
  if (!route_child_output(plan.stdout_mode, plan.stdout_end, 1)) child_fails(plan.report_fd, errno);
  if (!route_child_output(plan.stderr_mode, plan.stderr_end, 2)) child_fails(plan.report_fd, errno);
  // Nothing but 0-2 reaches the program, whatever libraries left open; the
  // report pipe closes itself on exec.
  const auto report = static_cast<unsigned>(plan.report_fd);
  if (report > 3) ::close_range(3, report - 1, 0);
  ::close_range(report + 1, ~0u, 0);
  if (plan.cwd && ::chdir(plan.cwd) != 0) child_fails(plan.report_fd, errno);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  child_fails(plan.report_fd, errno);
}

struct Forked {
  pid_t pid = -1;
  int error = 0;  // errno when the fork failed
};

// Forks the child; the child runs `exec_child`.
Forked fork_child(const ChildPlan& plan) {
  // No signal is handled between the fork and the child's reset of the handlers.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  // A fork copies the application's page tables and marks its memory
  // copy-on-write: with a hundred threads and a few hundred megabytes that
  // takes 5-15 ms (70 ms seen on two busy cores), every thread that needs
  // memory meanwhile waits, and each page written afterwards faults once.
  // vfork shares the memory until the child's exec, which system calls only
  // (as here) allow. A child that goes to idle priority before its exec is
  // forked still: this thread would wait for a vforked child, and an idle
  // child may wait long for a core.
  const pid_t pid = plan.idle ? ::fork() : ::vfork();
  if (pid == 0) exec_child(plan);
  const int fork_error = pid < 0 ? errno : 0;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return {pid, fork_error};
}

// The child's death signal fires when the thread that forked it ends, not
// the process: a server a pipeline stage starts on its own thread would die
// with that stage and leave the next stage a dead port. So every child is
// forked by one thread that lives as long as the application.
class LastingForker {
 public:
  void start() {
    std::lock_guard lock(mutex_);
    start_once();
  }

  Forked fork(const ChildPlan& plan) {
    std::unique_lock lock(mutex_);
    start_once();
    const std::uint64_t ticket = ++posted_;
    queue_.push_back({&plan, ticket});
    changed_.notify_all();
    changed_.wait(lock, [&] { return done_.contains(ticket); });
    const Forked result = done_[ticket];
    done_.erase(ticket);
    return result;
  }

 private:
  struct Request {
    const ChildPlan* plan;
    std::uint64_t ticket;
  };

  void start_once() {
    if (started_) return;
    started_ = true;
    std::thread([this] { serve(); }).detach();
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !queue_.empty(); });
      const Request request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      const Forked forked = fork_child(*request.plan);
      lock.lock();
      done_[request.ticket] = forked;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Request> queue_;
  std::unordered_map<std::uint64_t, Forked> done_;
  std::uint64_t posted_ = 0;
  bool started_ = false;
};

// Never destroyed: the forking thread may outlive static destruction. A
// process forked without exec (a test's death check) has none of its parent's
// threads, so it starts with no forker and makes its own.
std::atomic<LastingForker*> g_forker{nullptr};

void forget_forker_in_child() { g_forker.store(nullptr); }

LastingForker& lasting_forker() {
  static const bool registered = ::pthread_atfork(nullptr, nullptr, forget_forker_in_child) == 0;
  (void)registered;
  LastingForker* current = g_forker.load();
  if (current) return *current;
  auto* fresh = new LastingForker();
  if (g_forker.compare_exchange_strong(current, fresh)) return *fresh;
  delete fresh;
  return *current;
}

Forked fork_on_lasting_thread(const ChildPlan& plan) { return lasting_forker().fork(plan); }

// A pipe for one output when the command asks for it.
int make_output_pipe(Stdio mode, std::optional<Pipe>& parent_end, Pipe& child_end) {
  if (mode != Stdio::Pipe) return 0;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  parent_end.emplace(fds[0]);
  child_end = Pipe(fds[1]);
  return 0;
}

// Reads what the child reported: 0 once it started the program, else its errno.
int read_start_report(int fd) {
  int code = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &code, sizeof code);
    if (n == static_cast<ssize_t>(sizeof code)) return code;
    if (n >= 0) return 0;
    if (errno != EINTR) return 0;
  }
}

}  // namespace

void start_forking_thread() { lasting_forker().start(); }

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
    BROLVEK_TRY(n, read_some(buffer));
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

error::Result<bool> Pipe::read_exact(std::span<char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    BROLVEK_TRY(n, read_some(buffer.subspan(filled)));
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
  auto resolved = resolve_program(cmd.program);
  if (!resolved) return error::fail(os_error(ENOENT, "failed to start " + cmd.program));

  ProcessGroup group;
  group.tag = next_tree_tag();
  Command tagged = cmd;
  tagged.env.insert_or_assign(std::string(kTreeTagVariable), group.tag);

  ChildPlan plan;
  plan.program = std::move(*resolved);
  plan.argv_texts.push_back(cmd.program);
  plan.argv_texts.insert(plan.argv_texts.end(), cmd.args.begin(), cmd.args.end());
  plan.env_texts = build_environment(tagged);
  plan.argv = pointers(plan.argv_texts);
  plan.envp = pointers(plan.env_texts);
  plan.cwd = cmd.cwd ? cmd.cwd->c_str() : nullptr;
  plan.stdout_mode = cmd.stdout_mode;
  plan.idle = cmd.idle_priority;
  plan.stderr_mode = cmd.stderr_mode;
  plan.parent = ::getpid();
  plan.nice = cmd.nice.value_or(thread_priority::current_nice());
  if (cmd.max_file_bytes) plan.max_file_bytes = static_cast<rlim_t>(std::min<std::uint64_t>(*cmd.max_file_bytes, RLIM_INFINITY - 1));

  Pipe child_out, child_err;
  int rc = make_output_pipe(cmd.stdout_mode, group.stdout_pipe, child_out);
  if (rc == 0) rc = make_output_pipe(cmd.stderr_mode, group.stderr_pipe, child_err);
  int report[2] = {-1, -1};
  if (rc == 0 && ::pipe2(report, O_CLOEXEC) != 0) rc = errno;
  if (rc != 0) return error::fail(os_error(rc, "prepare child process"));
  Pipe report_read(report[0]), report_write(report[1]);
  plan.stdout_end = child_out.fd();
  plan.stderr_end = child_err.fd();
  plan.report_fd = report_write.fd();

  const auto [pid, fork_error] = fork_on_lasting_thread(plan);
  if (pid < 0) return error::fail(os_error(fork_error, "failed to start " + cmd.program));

  report_write.close();
  child_out.close();
  child_err.close();
  if (const int code = read_start_report(report_read.fd()); code != 0) {
    (void)reap(pid);
    return error::fail(os_error(code, "failed to start " + cmd.program));
  }
  group.pid = pid;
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
