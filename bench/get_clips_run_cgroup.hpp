#pragma once
// The run's work as the kernel counts it: a control group of the run's own
// (cgroup v2's cpu.stat, or v1's cpuacct) that the application starts in, so
// every process it and its tools start is in it too. Its figure holds what
// the /proc tree can miss: a process that ended and was never waited for
// leaves its time in no living process's children's time.
// Made below the benchmark's own group when the system lets it (root, or a
// delegated subtree); otherwise the benchmark says why and samples the tree.
#include <filesystem>
#include <optional>
#include <string>

namespace get_clips_run {

struct RunCgroup {
  std::filesystem::path dir;     // the run's group
  std::filesystem::path parent;  // the benchmark's own, where it goes back to
  bool v2 = false;               // usage_usec in cpu.stat; else nanoseconds in cpuacct.usage
};

// A new empty group below this process's own; none, with the reason in `why_not`, when it cannot be made.
std::optional<RunCgroup> make_run_cgroup(std::string& why_not);
// Moves this process (all its threads) into `dir`; whether it went.
bool enter_cgroup(const std::filesystem::path& dir);
// Seconds of CPU time used in the group so far, by every process that was ever in it.
double cgroup_cpu(const RunCgroup& group);
// Removes the group once its last process has gone (waiting a few seconds for stragglers); whether it went.
bool remove_run_cgroup(const RunCgroup& group);

}  // namespace get_clips_run
