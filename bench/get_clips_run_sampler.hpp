#pragma once
// The machine and the run's process tree as /proc shows them: each
// processor's busy time, and the tree sampled every 100 ms (its work, its
// memory, each process's own), read back over any span of the run.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "get_clips_run_cgroup.hpp"
#include "get_clips_run_place.hpp"
#include "support/marked_processes.hpp"

namespace get_clips_run {

// Busy and total jiffies of each processor of the machine, from /proc/stat
// (its "cpuN" lines; the summed "cpu" line is left out).
struct Jiffies {
  double busy = 0;
  double total = 0;
  double stolen = 0;  // of busy, the time the host ran something else on the processor
};
std::map<int, Jiffies> processor_jiffies();
// Cores kept busy from `before` to `after` among `processors` (all when empty):
// each processor's busy share of its own time, summed.
// `stolen` counts only the host's share of it.
double cores_busy(const std::map<int, Jiffies>& before, const std::map<int, Jiffies>& after,
                  const std::vector<int>& processors = {}, bool stolen = false);

// The process tree sampled every 100 ms: its work so far, its memory and
// each process's own work and memory, kept for the whole run.
struct Sample {
  double at = 0;  // seconds since the sampler started
  // Seconds of work of the tree so far: the run's cgroup's count when it has
  // one, else `proc_tree_cpu`.
  double tree_cpu = 0;
  // The same read off /proc: each live process's own and waited-for
  // children's time, summed. A process that ended and was never waited for
  // is in no one's, so this can run short of the cgroup's.
  double proc_tree_cpu = 0;
  std::uint64_t tree_kb = 0;      // resident memory of the tree
  std::uint64_t wrappers_kb = 0;  // of it, this benchmark's own ffmpeg-logging wrappers
  // Threads of the tree running or waiting for a processor: the cores the
  // run asks for, which a busy machine shows where the work done does not.
  std::size_t runnable = 0;
  std::vector<test_support::MarkedProcess> processes;
  std::map<int, Jiffies> jiffies;  // the machine's processors
};

struct Timeline {
  const RunCgroup* cgroup = nullptr;  // the group the application runs in, if it has one
  std::vector<Sample> samples;
  std::chrono::system_clock::time_point wall_start;
  std::atomic<bool> stop{false};
};

// Samples the tree until `timeline.stop`.
void sample_tree(Timeline& timeline);

// A stage-timing time ("YYYY-MM-DD HH:MM:SS.mmm", UTC) as a clock time; none when it reads as no time.
std::optional<std::chrono::system_clock::time_point> clock_time_of(const std::string& utc);
// Seconds since the sampler started of a stage-timing time.
double seconds_into(const Timeline& timeline, const std::string& utc);
// Seconds since the epoch of a stage-timing time, as the call logger writes them.
double epoch_seconds_of(const std::string& utc);

// The last sample at or before `at`, the first when none.
const Sample& sample_at(const Timeline& timeline, double at);
// The tree's work so far at `at` seconds (`figure` of the samples), read
// between the samples on either side of it.
double work_at(const Timeline& timeline, double at, double Sample::*figure = &Sample::tree_cpu);
// The most memory the tree held from `from` to `to` seconds, in MB.
double tree_peak_mb(const Timeline& timeline, double from, double to);
// Cores the tree kept busy from `from` to `to` seconds.
double tree_cores(const Timeline& timeline, double from, double to);
// The tree's runnable threads from `from` to `to` seconds, on average.
double tree_runnable(const Timeline& timeline, double from, double to);
// The tree's work from `from` to `to` by process name, most first: "ffmpeg 3.1, brolvek 2.0" (cores).
std::string busiest(const Timeline& timeline, double from, double to);
// The sample with the most memory and its processes, largest first.
std::string memory_peak(const Timeline& timeline, double& peak_mb, double& largest_mb);
// Work of the given processes and their children up to `until`, from the samples.
double cpu_of(const Timeline& timeline, const std::vector<pid_t>& roots, double until);
// A process's own work (its threads, not its children) at `at` seconds into the run, from the samples.
double own_cpu(const Timeline& timeline, pid_t pid, double at);
// Seconds of user and system time a process's own threads used (its children left out).
double own_cpu_of(pid_t pid);

std::string load_average();
// The processors this process may run on (a taskset narrows them), which the
// application and its tools inherit.
std::vector<int> usable_processors();
// "0,1,2": processors by number.
std::string cores_text(const std::vector<int>& processors);

}  // namespace get_clips_run
