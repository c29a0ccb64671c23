#pragma once
// Starting a child program in a process group of its own, so that the child and
// everything it starts in turn can be killed together with one signal.
//
// Children start in a new session (and so in a new process group whose id is the
// child's pid), with no controlling terminal, standard input from /dev/null, the
// signal mask and dispositions reset, no inherited descriptors beyond 0-2,
// and the nice level of the thread that started it (platform::thread_priority).
// A child is killed when the thread that started it ends (the parent-death
// signal), so a child outlives neither its caller nor an application killed
// outright; start long-lived children from a thread that lives as long.
//
// A descendant can leave the group (a new session of its own) or lose its
// parent. Every child therefore carries a tag in its environment, which its
// descendants inherit: a tree kill reaches every process with the tag,
// wherever it went. The application is a child subreaper, so what such a
// descendant leaves behind comes back to it and is reaped here.
//
// Most code does not call this layer directly: long-running tools go through
// config::process::spawn_guarded, which registers the child for cancellation.
// Short runs whose output is awaited at once (probes) may use spawn + wait here.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace platform::process_group {

// Where a child's standard output or error goes.
enum class Stdio { Null, Inherit, Pipe };

// A fully prepared child-process command.
struct Command {
  std::string program;              // a path, or a bare name looked up on the parent's PATH
  std::vector<std::string> args;    // arguments after the program name
  std::optional<std::filesystem::path> cwd;
  // Environment changes over the inherited environment: a value sets the
  // variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
  // Runs only on cores nothing else wants (SCHED_IDLE, or nice 19 where that
  // is refused): work in the background that must not slow the foreground.
  bool idle_priority = false;
  // The nice level to run at; none: the level of the thread that starts it.
  std::optional<int> nice;
  // The largest file it, and every process it starts, may write: the kernel
  // refuses a write past it (EFBIG), however slow its reader is to notice.
  std::optional<std::uint64_t> max_file_bytes;
};

Command command(std::string program, std::vector<std::string> args = {});

// The parent end of one of the child's output pipes. Move-only; closes on drop.
class Pipe {
 public:
  Pipe() = default;
  explicit Pipe(int fd) : fd_(fd) {}
  Pipe(Pipe&& other) noexcept;
  Pipe& operator=(Pipe&& other) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe();

  // Reads what is available (blocking until at least one byte or end of file).
  // 0 means end of file: the child and everything holding the pipe closed it.
  error::Result<std::size_t> read_some(std::span<char> buffer);
  // Reads until end of file.
  error::Result<std::string> read_to_end();
  // Fills the whole buffer; false when the pipe ended first (the partial bytes are lost).
  error::Result<bool> read_exact(std::span<char> buffer);
  void close();
  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code && *code == 0; }
  bool operator==(const ExitStatus&) const = default;
};
std::string describe(const ExitStatus& status);  // "exit code 1", "signal 9"

// One started child and its group (the group id equals the pid).
struct ProcessGroup {
  pid_t pid = -1;
  std::string tag;  // the value of kTreeTagVariable in its environment
  std::optional<Pipe> stdout_pipe;
  std::optional<Pipe> stderr_pipe;
};

// Starts the command. A missing program, a bad working directory or a failure
// to create the pipes is an Io error with the operating system's error.
error::Result<ProcessGroup> spawn(const Command& command);

// Sends SIGKILL to every process in the group; failures (already gone) are ignored.
// Must not be called after the child was reaped: its pid may have been reused.
void kill_group(pid_t pgid);

// The environment variable that marks a child's whole tree.
inline constexpr std::string_view kTreeTagVariable = "BROLVEK_TOOL_RUN";
// A tag no other child of any process gets: this process's id and a counter.
std::string next_tree_tag();
// Pids of the processes whose environment carries `tag` (this process excluded).
std::vector<pid_t> tagged_processes(std::string_view tag);

// kill_group, then SIGKILL to every process carrying the group's tag (a
// descendant in a session of its own included). Those that became this
// process's children are reaped, waiting at most about a second for them,
// a descendant that died before its parent included (it comes to this
// process with its parent's death); the group's own leader is left to its
// owner's reap.
void kill_tree(const ProcessGroup& group);

// Takes a running child started at idle priority, and every process of its
// tree (`tag`), with all their threads, back to the normal policy at `nice`
// (someone now waits for its work). Best effort: what the system refuses
// stays as it was.
void leave_idle_priority(pid_t pid, std::string_view tag, int nice);

// Stops a running child's whole tree (SIGSTOP to its group and to every
// process with its tag) where it stands, or lets it go on (SIGCONT). A
// stopped tree keeps its memory and still dies by kill_group or kill_tree.
void pause_tree(pid_t pid, std::string_view tag);
void resume_tree(pid_t pid, std::string_view tag);

// Starts the one thread that forks every child. A child can be put back to
// a lower nice level than that thread's only with privilege, so start-up
// calls this on the main thread before any thread lowers itself.
void start_forking_thread();

// Makes this process the child subreaper of its descendants (Linux); call
// once at start-up. False when the system refuses.
bool become_subreaper();

// Collects the child's exit without blocking: none while it still runs.
error::Result<std::optional<ExitStatus>> try_reap(pid_t pid);

// Blocks until the child exits and collects it.
error::Result<ExitStatus> reap(pid_t pid);

}  // namespace platform::process_group
