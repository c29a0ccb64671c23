#include "get_clips_run_sampler.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace get_clips_run {

using namespace std::chrono_literals;

std::map<int, Jiffies> processor_jiffies() {
  std::map<int, Jiffies> out;
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    int cpu = 0;
    double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    const double busy = user + nice + system + irq + softirq + steal;
    out[cpu] = {busy, busy + idle + iowait, steal};
  }
  return out;
}

// Cores kept busy from `before` to `after` among `processors` (all when empty):
// each processor's busy share of its own time, summed.
// `stolen` counts only the host's share of it.
double cores_busy(const std::map<int, Jiffies>& before, const std::map<int, Jiffies>& after,
                  const std::vector<int>& processors, bool stolen) {
  double cores = 0;
  for (const auto& [cpu, end] : after) {
    if (!processors.empty() && std::find(processors.begin(), processors.end(), cpu) == processors.end()) continue;
    const auto start = before.find(cpu);
    if (start == before.end() || end.total <= start->second.total) continue;
    const double busy = stolen ? end.stolen - start->second.stolen : end.busy - start->second.busy;
    cores += busy / (end.total - start->second.total);
  }
  return cores;
}

namespace {

// The program that logs each ffmpeg call and waits for it: the benchmark's, not the application's.
bool is_wrapper(const test_support::MarkedProcess& p) { return p.exe == wrapper_path().string(); }

// A process's threads in state R (running, or ready and waiting for a processor).
std::size_t runnable_threads(pid_t pid) {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "stat");
    std::string line;
    std::getline(in, line);
    // The state follows the command name, which sits in parentheses and may hold any character.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'R') ++count;
  }
  return count;
}

}  // namespace

void sample_tree(Timeline& timeline) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto start = std::chrono::steady_clock::now();
  timeline.wall_start = std::chrono::system_clock::now();
  // A process that ended and was waited for moves into its parent's
  // children's time; the tree's work is kept from falling back meanwhile.
  double most_cpu = 0;
  while (!timeline.stop) {
    Sample sample;
    sample.at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sample.processes = test_support::marked_processes(marker());
    // A child caught between its fork and its exec shares its parent's
    // memory: counted once, with the parent.
    const auto all = sample.processes;
    std::erase_if(sample.processes, [&](const test_support::MarkedProcess& p) {
      return std::any_of(all.begin(), all.end(), [&](const auto& o) { return o.pid == p.parent && o.exe == p.exe; });
    });
    std::uint64_t ticks = 0;
    for (const auto& p : sample.processes) {
      sample.tree_kb += p.rss_kb;
      if (is_wrapper(p)) sample.wrappers_kb += p.rss_kb;
      ticks += p.cpu_ticks;
      if (!is_wrapper(p)) sample.runnable += runnable_threads(p.pid);
    }
    most_cpu = std::max(most_cpu, ticks / tick);
    sample.proc_tree_cpu = most_cpu;
    sample.tree_cpu = timeline.cgroup ? cgroup_cpu(*timeline.cgroup) : most_cpu;
    sample.jiffies = processor_jiffies();
    timeline.samples.push_back(std::move(sample));
    std::this_thread::sleep_for(100ms);
  }
}

// A stage-timing time ("YYYY-MM-DD HH:MM:SS.mmm", UTC) as a clock time; none when it reads as no time.
std::optional<std::chrono::system_clock::time_point> clock_time_of(const std::string& utc) {
  std::tm tm{};
  int millis = 0;
  if (std::sscanf(utc.c_str(), "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &millis) < 6)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(millis);
}

// Seconds since the sampler started of a stage-timing time.
double seconds_into(const Timeline& timeline, const std::string& utc) {
  const auto at = clock_time_of(utc);
  return at ? std::chrono::duration<double>(*at - timeline.wall_start).count() : 0;
}

// Seconds since the epoch of a stage-timing time, as the call logger writes them.
double epoch_seconds_of(const std::string& utc) {
  const auto at = clock_time_of(utc);
  return at ? std::chrono::duration<double>(at->time_since_epoch()).count() : 0;
}

// The last sample at or before `at`, the first when none.
const Sample& sample_at(const Timeline& timeline, double at) {
  const Sample* found = &timeline.samples.front();
  for (const auto& s : timeline.samples)
    if (s.at <= at) found = &s;
  return *found;
}

double work_at(const Timeline& timeline, double at, double Sample::*figure) {
  const auto& samples = timeline.samples;
  const auto after = std::find_if(samples.begin(), samples.end(), [&](const Sample& s) { return s.at > at; });
  if (after == samples.begin()) return samples.front().*figure;
  if (after == samples.end()) return samples.back().*figure;
  const Sample& before = *(after - 1);
  const double share = (at - before.at) / (after->at - before.at);
  return before.*figure + share * ((*after).*figure - before.*figure);
}

// The most memory the tree held from `from` to `to` seconds, in MB.
double tree_peak_mb(const Timeline& timeline, double from, double to) {
  std::uint64_t most = sample_at(timeline, from).tree_kb;
  for (const auto& s : timeline.samples)
    if (s.at >= from && s.at <= to) most = std::max(most, s.tree_kb);
  return most / 1024.0;
}

// Cores the tree kept busy from `from` to `to` seconds.
double tree_cores(const Timeline& timeline, double from, double to) {
  return to > from ? (work_at(timeline, to) - work_at(timeline, from)) / (to - from) : 0;
}

double tree_runnable(const Timeline& timeline, double from, double to) {
  double sum = 0;
  std::size_t count = 0;
  for (const auto& s : timeline.samples)
    if (s.at >= from && s.at <= to) sum += static_cast<double>(s.runnable), ++count;
  return count ? sum / static_cast<double>(count) : 0;
}

// The tree's work from `from` to `to` by process name, most first: "ffmpeg 3.1, brolvek 2.0" (cores).
std::string busiest(const Timeline& timeline, double from, double to) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::map<pid_t, std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> seen;  // first and last own ticks
  bool first_sample = true;
  for (const auto& s : timeline.samples) {
    if (s.at < from || s.at > to) continue;
    for (const auto& p : s.processes) {
      auto [it, fresh] = seen.try_emplace(p.pid, p.name, std::pair{first_sample ? p.own_ticks : 0, p.own_ticks});
      if (!fresh) it->second.second.second = p.own_ticks;
    }
    first_sample = false;
  }
  std::map<std::string, double> by_name;
  for (const auto& [pid, entry] : seen) by_name[entry.first] += (entry.second.second - entry.second.first) / tick;
  std::vector<std::pair<double, std::string>> sorted;
  for (const auto& [name, secs] : by_name) sorted.emplace_back(secs, name);
  std::sort(sorted.rbegin(), sorted.rend());
  std::string out;
  const double span = std::max(to - from, 0.1);
  for (std::size_t i = 0; i < std::min<std::size_t>(sorted.size(), 4); ++i)
    if (sorted[i].first / span >= 0.05)
      out += fmt::format("{}{} {:.1f}", out.empty() ? "" : ", ", sorted[i].second, sorted[i].first / span);
  return out;
}

// The sample with the most memory and its processes, largest first.
std::string memory_peak(const Timeline& timeline, double& peak_mb, double& largest_mb) {
  const Sample* peak = &timeline.samples.front();
  largest_mb = 0;
  for (const auto& s : timeline.samples) {
    if (s.tree_kb > peak->tree_kb) peak = &s;
    for (const auto& p : s.processes) largest_mb = std::max(largest_mb, p.rss_kb / 1024.0);
  }
  peak_mb = peak->tree_kb / 1024.0;
  auto processes = peak->processes;
  std::sort(processes.begin(), processes.end(), [](const auto& a, const auto& b) { return a.rss_kb > b.rss_kb; });
  std::string out = fmt::format("(of it the benchmark's ffmpeg-logging wrappers {:.0f} MB) at {:.0f} s:",
                                peak->wrappers_kb / 1024.0, peak->at);
  for (std::size_t i = 0; i < std::min<std::size_t>(processes.size(), 6); ++i)
    out += fmt::format(" {} {:.0f} MB", processes[i].name, processes[i].rss_kb / 1024.0);
  return out;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The processors this process may run on (a taskset narrows them), which the
// application and its tools inherit.
std::vector<int> usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
  return out;
}

// "0,1,2": processors by number.
std::string cores_text(const std::vector<int>& processors) {
  std::string text;
  for (const int p : processors) text += fmt::format("{}{}", text.empty() ? "" : ",", p);
  return text;
}

// Work of the given processes and their children up to `until`, from the samples.
double cpu_of(const Timeline& timeline, const std::vector<pid_t>& roots, double until) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::map<pid_t, std::uint64_t> most;
  for (const auto& s : timeline.samples) {
    if (s.at > until) break;
    for (const auto& p : s.processes)
      if (std::find(roots.begin(), roots.end(), p.pid) != roots.end() ||
          std::find(roots.begin(), roots.end(), p.parent) != roots.end())
        most[p.pid] = std::max(most[p.pid], p.own_ticks);
  }
  double total = 0;
  for (const auto& [pid, ticks] : most) total += ticks / tick;
  return total;
}

// A process's own work (its threads, not its children) at `at` seconds into the run, from the samples.
double own_cpu(const Timeline& timeline, pid_t pid, double at) {
  for (const auto& p : sample_at(timeline, at).processes)
    if (p.pid == pid) return p.own_ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return 0;
}

// Seconds of user and system time a process's own threads used (its children left out).
double own_cpu_of(pid_t pid) {
  const auto stat = test_support::read_stat(fmt::format("/proc/{}", pid));
  return stat ? (stat->utime + stat->stime) / static_cast<double>(::sysconf(_SC_CLK_TCK)) : 0;
}

}  // namespace get_clips_run
