#pragma once
// Long-running child programs (ffmpeg runs, yt-dlp downloads, the local model
// server, extractions) and the process-wide registry that lets a cancel or the
// application's exit kill all of them at once.
//
// Each child runs in a process group of its own (platform::process_group), and
// a kill reaches everything the tool started in turn, a descendant that left
// the group for a session of its own included. A typical tool run:
//
//   auto cmd = config::process::command(tool_path, {"-i", input, "-progress", "pipe:1", out});
//   cmd.stdout_mode = config::process::Stdio::Pipe;
//   cmd.stderr_mode = config::process::Stdio::Pipe;
//   auto child = config::process::spawn_guarded(std::move(cmd));   // registered for cancel
//   if (!child) return error::fail(child.error());                 // Io: missing tool, ...
//   std::string err_text;
//   std::thread err_reader;                                        // stderr on a thread of its own
//   if (auto err = child->take_stderr())
//     err_reader = std::thread([&err_text, pipe = std::move(*err)]() mutable {
//       if (auto all = pipe.read_to_end()) err_text = std::move(*all);
//     });
//   if (auto out = child->take_stdout()) { /* read lines on this thread until read_some gives 0 */ }
//   auto status = child->wait();      // checks every 50 ms; a cancel kills the group meanwhile
//   if (err_reader.joinable()) err_reader.join();
//   if (!status) return error::fail(status.error());
//   if (config::cancel::is_cancelled()) return error::fail(error::internal("aborted: interrupted"));
//   if (!status->success()) return error::fail(error::ffmpeg(err_text));
//
// Read both pipes (or leave them Null): a child blocked on a full pipe never ends.
// Dropping a GuardedChild that was not reaped kills its group and reaps it, so an
// early return never leaves a tool running out of reach of cancel.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "error/error.hpp"
#include "platform/process_group.hpp"

namespace config::process {

using platform::process_group::Command;
using platform::process_group::command;
using platform::process_group::ExitStatus;
using platform::process_group::Pipe;
using platform::process_group::Stdio;

// Kills one registered child's group unless the child was already reaped.
using KillHook = std::function<void()>;

// The state shared by a handle and its kill hook.
struct ChildState;

class GuardedChild {
 public:
  GuardedChild(std::uint64_t id, std::shared_ptr<ChildState> state);
  GuardedChild(GuardedChild&& other) noexcept;
  GuardedChild& operator=(GuardedChild&& other) noexcept;
  GuardedChild(const GuardedChild&) = delete;
  GuardedChild& operator=(const GuardedChild&) = delete;
  // Unregisters the child; one that was never reaped is killed (whole group) and reaped.
  ~GuardedChild();

  // Hand over the parent end of a piped output; none on a second take, an
  // output that was not piped, or a reaped child.
  std::optional<Pipe> take_stdout();
  std::optional<Pipe> take_stderr();

  // Kills the whole group unless the child was reaped. Does not reap: still wait.
  void kill();

  // Non-blocking: none while the main process runs; its exit status once it
  // ended (the child is then reaped). After the reap it keeps answering with
  // the same status.
  error::Result<std::optional<ExitStatus>> try_wait();

  // Blocks until the main process exits (checking every 50 ms without holding
  // the child's lock, so a concurrent kill gets through), then reaps it.
  // A second wait fails with the Io error "guarded child already reaped".
  error::Result<ExitStatus> wait();

  std::uint64_t id() const { return id_; }
  // The child's pid, which is also its process-group id; -1 once reaped.
  pid_t pid() const;

 private:
  void release();
  std::uint64_t id_ = 0;
  std::shared_ptr<ChildState> state_;
};

// Starts the command in its own process group and registers a kill hook for
// it, with the operation it works for (config::operation).
// Failing to start is an Io error with the operating system's error; nothing is
// registered then. Starting does not consult the shutting-down flag.
error::Result<GuardedChild> spawn_guarded(Command command);

// Removes a child's hook without calling it; an unknown id does nothing.
void unregister(std::uint64_t id);

// Takes every hook out of the registry, then calls each one outside the lock.
void kill_all();

// At application exit and before an update installs: sets the shutting-down
// flag (never cleared), then kills every registered child.
void shutdown();

// The updater's action before it exits to install: shutdown(), then
// `clean_up_windows` so the shell closes its windows before the process ends.
void kill_children_and_exit(const std::function<void()>& clean_up_windows);

bool is_shutting_down();

// Number of registered children (diagnostics and tests).
std::size_t registered_count();

}  // namespace config::process
