// The tree side of process groups: tags that follow a child's descendants,
// the kill that reaches them wherever they went, and the subreaper role that
// brings their orphans back to this process to be reaped.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_group.hpp"

namespace platform::process_group {
namespace {

// The whole of a small /proc file; none when it cannot be read.
std::optional<std::string> read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    if (n < 0) return std::nullopt;
    return text;
  }
}

bool environment_has(const std::string& environ_text, std::string_view entry) {
  std::string_view rest(environ_text);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    if (rest.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// What /proc/<pid>/stat says about a process that matters for reaping it.
struct ProcState {
  char state = '?';
  pid_t parent = -1;
  pid_t group = -1;
  unsigned long flags = 0;
  unsigned long long start_time = 0;
};

constexpr unsigned long kKernelThreadFlag = 0x00200000;  // PF_KTHREAD

std::optional<ProcState> proc_state(pid_t pid) {
  auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The command name is in parentheses and may hold anything: read after the last ')'.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // Fields after the name: state(0) ppid(1) pgrp(2) ... flags(6) ... starttime(19).
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  ProcState out;
  out.state = fields[0][0];
  std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), out.parent);
  std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), out.group);
  std::from_chars(fields[6].data(), fields[6].data() + fields[6].size(), out.flags);
  std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), out.start_time);
  return out;
}

struct TreeScan {
  std::vector<pid_t> tagged;
  std::vector<pid_t> unreadable;  // user processes that showed no environment at all
  // Zombies of the scanned process group: a dead process shows no
  // environment, so only its group says it was part of the tree.
  std::vector<pid_t> dead_in_group;
};

struct Found {
  pid_t pid;
  unsigned long long start_time;
};

// Waits until each process is dead: an orphan that came to this process is
// reaped here once it is a zombie. A zombie whose parent is in the killed tree
// (`leader` or one of `found`) comes to this process once that parent has
// died, and is waited for; a zombie of another parent is left to it.
void reap_inherited(std::vector<Found> found, pid_t leader) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  const pid_t self = ::getpid();
  std::vector<pid_t> tree{leader};
  for (const Found& f : found) tree.push_back(f.pid);
  while (!found.empty() && std::chrono::steady_clock::now() < deadline) {
    std::erase_if(found, [&](const Found& f) {
      auto state = proc_state(f.pid);
      if (!state || state->start_time != f.start_time) return true;  // gone (its pid may be reused)
      if (state->state != 'Z') return false;
      if (state->parent != self) return std::ranges::find(tree, state->parent) == tree.end();
      int status = 0;
      return ::waitpid(f.pid, &status, WNOHANG) != 0;
    });
    if (!found.empty()) std::this_thread::sleep_for(2ms);
  }
}

}  // namespace

std::string next_tree_tag() {
  static std::atomic<unsigned long long> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1) + 1);
}

namespace {

// The processes carrying `tag`; with a `group`, also the zombies of that process group.
TreeScan scan_tagged(std::string_view tag, pid_t group = -1) {
  TreeScan out;
  const std::string entry = std::string(kTreeTagVariable) + "=" + std::string(tag);
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (const dirent* item = ::readdir(proc)) {
    pid_t pid = 0;
    const std::string_view name(item->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc{} || end != name.data() + name.size() || pid == self) continue;
    auto environ_text = read_proc_file("/proc/" + std::string(name) + "/environ");
    if (!environ_text) {
      // A zombie's environment cannot be read at all.
      if (group <= 0) continue;
      auto state = proc_state(pid);
      if (state && state->state == 'Z' && state->group == group) out.dead_in_group.push_back(pid);
    } else if (environment_has(*environ_text, entry)) {
      out.tagged.push_back(pid);
    } else if (environ_text->empty()) {
      // Kernel threads have no environment; a user process shows none while it
      // is between the two halves of an exec, and its tag is back a moment later.
      auto state = proc_state(pid);
      if (state && !(state->flags & kKernelThreadFlag) && state->state != 'Z') out.unreadable.push_back(pid);
    }
  }
  ::closedir(proc);
  return out;
}

}  // namespace

std::vector<pid_t> tagged_processes(std::string_view tag) { return scan_tagged(tag).tagged; }

void kill_tree(const ProcessGroup& group) {
  using namespace std::chrono_literals;
  kill_group(group.pid);
  if (group.tag.empty()) return;
  // Looks again while a pass finds a living tagged process (it may have forked
  // meanwhile) or one caught mid-exec; a few passes at most.
  constexpr int kMaxPasses = 25;
  std::vector<Found> found;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    const TreeScan scan = scan_tagged(group.tag, group.pid);
    bool alive = false;
    const auto note = [&](pid_t pid, const ProcState& state) {
      const bool known = std::ranges::any_of(found, [&](const Found& f) { return f.pid == pid; });
      if (pid != group.pid && !known) found.push_back({pid, state.start_time});
    };
    for (pid_t pid : scan.tagged) {
      auto state = proc_state(pid);
      if (!state) continue;
      if (state->state != 'Z') {
        ::kill(pid, SIGKILL);
        alive = true;
      }
      note(pid, *state);
    }
    for (pid_t pid : scan.dead_in_group)
      if (auto state = proc_state(pid)) note(pid, *state);
    const bool unsure = !scan.unreadable.empty() && pass < 3;
    if (!alive && !unsure) break;
    std::this_thread::sleep_for(1ms);
  }
  reap_inherited(std::move(found), group.pid);
}

namespace {

// The threads of one process still at idle priority, or at another nice
// level than `nice`, moved to the normal policy at `nice`; whether any was.
bool leave_idle_threads(const std::string& proc, int nice) {
  bool moved = false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc + "/task", ec), end; !ec && it != end; it.increment(ec)) {
    const auto tid = static_cast<pid_t>(std::atoi(it->path().filename().c_str()));
    if (tid <= 0) continue;
    errno = 0;
    const int level = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (::sched_getscheduler(tid) == SCHED_OTHER && errno == 0 && level == nice) continue;
    struct sched_param none {};
    (void)::sched_setscheduler(tid, SCHED_OTHER, &none);
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
    moved = true;
  }
  return moved;
}

// Every thread of one process to the normal policy at `nice`; its session's
// scheduling group back to the default level. A thread the process starts
// meanwhile takes its starter's policy, which may not have been moved yet:
// another pass follows until one finds nothing left to move.
void leave_idle_process(pid_t pid, int nice) {
  const std::string proc = "/proc/" + std::to_string(pid);
  for (int pass = 0; pass < 8 && leave_idle_threads(proc, nice); ++pass) {
  }
  std::ofstream group(proc + "/autogroup");
  if (group) group << 0;
}

}  // namespace

void leave_idle_priority(pid_t pid, std::string_view tag, int nice) {
  if (pid <= 0) return;
  leave_idle_process(pid, nice);
  if (tag.empty()) return;
  for (pid_t other : tagged_processes(tag))
    if (other != pid) leave_idle_process(other, nice);
}

namespace {

void signal_tree(pid_t pid, std::string_view tag, int signal) {
  if (pid <= 0) return;
  ::kill(-pid, signal);
  if (tag.empty()) return;
  for (pid_t other : tagged_processes(tag)) ::kill(other, signal);
}

}  // namespace

void pause_tree(pid_t pid, std::string_view tag) { signal_tree(pid, tag, SIGSTOP); }

void resume_tree(pid_t pid, std::string_view tag) { signal_tree(pid, tag, SIGCONT); }

bool become_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

}  // namespace platform::process_group
