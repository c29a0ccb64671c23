// One whole Get Clips run of the real executable on a talk video, with the
// cloud model at the tests' scripted loopback server (answers read off the
// transcript: a moment every 90 s), measured from outside:
//   - the run's wall time and its multiple of real time;
//   - each stage's wall time from the job's stage-timing rows, and its share;
//   - the peak memory of the process tree (the application and every tool it
//     started, summed, sampled every 100 ms; the share of this benchmark's
//     logging wrappers said beside it), the peak within each stage, and the
//     largest process's;
//   - the cores the run kept busy, those its processors had busy with
//     everything on them, and the whole machine's (each processor's own
//     busy share from /proc/stat, summed), with the load average;
//   - how long the interface's polls of the job took to be answered meanwhile;
//   - when the background preview was made, or that the wait for it gave up;
//   - the preview and the render stage against the bare ffmpeg commands they
//     ran, re-run alone afterwards: the render's with the same arguments,
//     inputs and nice level, in as many workers as the stage ran, each
//     worker's commands in the stage's order, on the same cores; the stage's
//     wall and work (its checks and own work included) against theirs.
// ffmpeg is reached through a logging program in the assets tree, so the
// commands are exactly the stages' own.
//
//   bash bench/get_clips_run.sh [build dir]
// BROLVEK_BENCH_SOURCE names the video (the script makes a 10-minute 1080p30 talk);
// BROLVEK_BENCH_APP another build of the executable to run; BROLVEK_BENCH_BARE=0
// leaves out the bare commands; BROLVEK_BENCH_QUALITY "hd" or "full_hd" (the
// default); BROLVEK_BENCH_LINK=1 hands the video over as a link to a loopback
// web server, which yt-dlp downloads; BROLVEK_BENCH_LAYOUT the layout mode
// ("face", the default, or another such as "Split"); BROLVEK_BENCH_KEEP=1
// keeps the run's data folder (its clips and artifacts) for a look afterwards.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "clients/ffmpeg_tool.hpp"
#include "road/road_model.hpp"
#include "support/app_client.hpp"
#include "support/app_process.hpp"
#include "support/marked_processes.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Names this benchmark's processes: two benchmarks side by side count only their own.
const std::string kMarker = fmt::format("BROLVEK_BENCH_RUN=whole-run-{}", ::getpid());

// The run's data and logs, gigabytes of them: removed when the program exits
// unless BROLVEK_BENCH_KEEP=1 asks to keep them.
fs::path work_dir() {
  static const fs::path dir = [] {
    const char* keep = std::getenv("BROLVEK_BENCH_KEEP");
    fs::path d = keep && std::string_view(keep) == "1" ? test_support::make_temp_dir("brolvek-bench-kept")
                                                       : test_support::process_temp_dir("brolvek-bench-run");
    fs::create_directories(d / "calls");
    return d;
  }();
  return dir;
}

fs::path data_dir() { return work_dir() / "xdg" / "com.dasko.brolvek"; }

// The application's ffmpeg is bench/ffmpeg_call_logger.cpp (it logs each call
// into the calls folder named by BROLVEK_BENCH_CALLS and runs the system ffmpeg).
fs::path wrapper_path() { return data_dir() / "assets" / "bin" / "ffmpeg"; }

void install_ffmpeg_wrapper() {
  fs::create_directories(wrapper_path().parent_path());
  fs::copy_file(BROLVEK_BENCH_CALL_LOGGER, wrapper_path(), fs::copy_options::overwrite_existing);
  fs::permissions(wrapper_path(), fs::perms::owner_all);
}

struct Call {
  std::vector<std::string> args;
  double start = 0;  // seconds since the epoch
  double secs = 0;
  double cpu = 0;    // user and system seconds
  std::vector<std::pair<std::string, std::string>> kept;  // work folder, its copy
  int nice = 0;      // the nice level it ran at
  std::string fontconfig_file;  // the subtitle renderer's font configuration it was given, if any
  double end() const { return start + secs; }
};

std::vector<Call> logged_calls() {
  std::vector<Call> calls;
  for (const auto& f : fs::directory_iterator(work_dir() / "calls")) {
    if (f.path().extension() != ".json") continue;
    const auto j = json::parse(std::ifstream(f.path()), nullptr, false);
    if (j.is_discarded()) continue;
    Call c{j["args"].get<std::vector<std::string>>(), j["start"].get<double>(), j["secs"].get<double>(),
           j.value("cpu", 0.0), {}, j.value("nice", 0), j.value("fontconfig_file", "")};
    for (const auto& k : j["kept"]) c.kept.emplace_back(k[0], k[1]);
    calls.push_back(std::move(c));
  }
  return calls;
}

// The calls whose output (last argument) is a file below `dir`: a part file,
// or a piece of a clip rendered in groups in the clip's work folder.
std::vector<Call> calls_writing_below(const fs::path& dir) {
  std::vector<Call> out;
  for (auto& c : logged_calls())
    if (!c.args.empty() && c.args.back().starts_with(dir.string()) &&
        (c.args.back().ends_with("part.mp4") || c.args.back().find("/.") != std::string::npos))
      out.push_back(std::move(c));
  return out;
}

// The other calls that ran from `from` to `to` seconds since the epoch
// (output "-": the checks that decode what was written).
std::vector<Call> checks_between(double from, double to) {
  std::vector<Call> out;
  for (auto& c : logged_calls())
    if (!c.args.empty() && c.args.back() == "-" && c.start >= from && c.start < to) out.push_back(std::move(c));
  return out;
}

// Seconds of user and system time of the waited-for children so far.
double children_cpu() {
  rusage used{};
  ::getrusage(RUSAGE_CHILDREN, &used);
  return used.ru_utime.tv_sec + used.ru_stime.tv_sec + (used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
}

// Runs a logged call again by itself, at its nice level and with the font
// configuration it was given, into a scratch output of its own kind, reading
// the kept work folder copies; its wall time
// in seconds. A bare run that fails says so: its time would compare nothing.
double run_bare(Call call, int n) {
  const auto replace_kept = [&](std::string& a) {
    for (const auto& [path, copy] : call.kept)
      for (auto at = a.find(path); at != std::string::npos; at = a.find(path, at + copy.size()))
        a.replace(at, path.size(), copy);
  };
  for (auto& a : call.args) replace_kept(a);
  replace_kept(call.fontconfig_file);
  call.args.back() = (work_dir() / fmt::format("bare-{}{}", n, fs::path(call.args.back()).extension().string())).string();
  std::vector<std::string> argv;
  if (const int own = ::getpriority(PRIO_PROCESS, 0); call.nice != own)
    argv = {"/usr/bin/nice", "-n", std::to_string(call.nice - own)};
  argv.push_back("/usr/bin/ffmpeg");
  argv.insert(argv.end(), call.args.begin(), call.args.end());
  const auto start = std::chrono::steady_clock::now();
  const auto log = work_dir() / fmt::format("bare-{}.err", n);
  std::vector<std::string> env;
  if (!call.fontconfig_file.empty()) env.push_back("FONTCONFIG_FILE=" + call.fontconfig_file);
  auto app = test_support::spawn_app(argv, env, log);
  // Its -progress lines are read as the stage reads them: a full pipe would stop it.
  char buffer[4096];
  while (app.out >= 0 && ::read(app.out, buffer, sizeof buffer) > 0) {
  }
  if (test_support::wait_for_exit(app) != 0) fmt::print(stderr, "bare run {} failed: see {}\n", n, log.string());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The stage's workers, read off its calls: each call follows the one of a
// worker that had ended before it started (the latest such), else it opens
// another worker. A worker's calls in the order it ran them.
std::vector<std::vector<Call>> stage_workers(std::vector<Call> calls) {
  std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.start < b.start; });
  std::vector<std::vector<Call>> workers;
  for (auto& c : calls) {
    std::vector<Call>* after = nullptr;
    for (auto& w : workers)
      if (w.back().end() <= c.start && (!after || w.back().end() > after->back().end())) after = &w;
    if (after) after->push_back(std::move(c));
    else workers.push_back({std::move(c)});
  }
  return workers;
}

// The stage's calls again, alone, as the stage ran them: as many workers at
// once, each running its own calls in its order. Each call's own wall time
// goes to `secs` (by worker, in order); the pool's wall time is returned.
double bare_as_staged(const std::vector<std::vector<Call>>& workers, std::vector<std::vector<double>>& secs) {
  secs.assign(workers.size(), {});
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (std::size_t w = 0; w < workers.size(); ++w)
    pool.emplace_back([&, w] {
      for (std::size_t i = 0; i < workers[w].size(); ++i)
        secs[w].push_back(run_bare(workers[w][i], static_cast<int>(100 * (w + 1) + i)));
    });
  for (auto& t : pool) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double cpu_in(const std::vector<Call>& calls) {
  double total = 0;
  for (const auto& c : calls) total += c.cpu;
  return total;
}

double seconds_in(const std::vector<Call>& calls) {
  double total = 0;
  for (const auto& c : calls) total += c.secs;
  return total;
}

// Busy and total jiffies of each processor of the machine, from /proc/stat
// (its "cpuN" lines; the summed "cpu" line is left out).
struct Jiffies {
  double busy = 0;
  double total = 0;
  double stolen = 0;  // of busy, the time the host ran something else on the processor
};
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
                  const std::vector<int>& processors = {}, bool stolen = false) {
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

// The process tree sampled every 100 ms: its work so far, its memory and
// each process's own work and memory, kept for the whole run.
struct Sample {
  double at = 0;                  // seconds since the sampler started
  double tree_cpu = 0;            // seconds of work of the tree so far
  std::uint64_t tree_kb = 0;      // resident memory of the tree
  std::uint64_t wrappers_kb = 0;  // of it, this benchmark's own ffmpeg-logging wrappers
  std::vector<test_support::MarkedProcess> processes;
  std::map<int, Jiffies> jiffies;  // the machine's processors
};

struct Timeline {
  std::vector<Sample> samples;
  std::chrono::system_clock::time_point wall_start;
  std::atomic<bool> stop{false};
};

// The program that logs each ffmpeg call and waits for it: the benchmark's, not the application's.
bool is_wrapper(const test_support::MarkedProcess& p) { return p.exe == wrapper_path().string(); }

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
    sample.processes = test_support::marked_processes(kMarker);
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
    }
    most_cpu = std::max(most_cpu, ticks / tick);
    sample.tree_cpu = most_cpu;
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

// The most memory the tree held from `from` to `to` seconds, in MB.
double tree_peak_mb(const Timeline& timeline, double from, double to) {
  std::uint64_t most = sample_at(timeline, from).tree_kb;
  for (const auto& s : timeline.samples)
    if (s.at >= from && s.at <= to) most = std::max(most, s.tree_kb);
  return most / 1024.0;
}

// Cores the tree kept busy from `from` to `to` seconds.
double tree_cores(const Timeline& timeline, double from, double to) {
  const auto& a = sample_at(timeline, from);
  const auto& b = sample_at(timeline, to);
  return b.at > a.at ? (b.tree_cpu - a.tree_cpu) / (b.at - a.at) : 0;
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

// The process ids of the preview's ffmpeg calls (the logging wrapper and the
// ffmpeg it started), read from the call files' names.
std::vector<pid_t> preview_call_pids() {
  std::vector<pid_t> pids;
  for (const auto& f : fs::directory_iterator(work_dir() / "calls")) {
    if (f.path().extension() != ".json") continue;
    const auto j = json::parse(std::ifstream(f.path()), nullptr, false);
    if (j.is_discarded() || j["args"].empty()) continue;
    if (j["args"].back().get<std::string>().find("/cache/previews/") != std::string::npos)
      pids.push_back(static_cast<pid_t>(std::atoi(f.path().stem().c_str())));
  }
  return pids;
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

// How long after the clips the benchmark waits for the background preview.
constexpr double kPreviewWaitSecs = 900;

// The source file served over loopback HTTP (with byte ranges), as a link's
// web server would serve it.
struct Site {
  httplib::Server server;
  std::thread thread;
  std::string url;
  explicit Site(const fs::path& file) {
    server.set_mount_point("/", file.parent_path().string());
    const int port = server.bind_to_any_port("127.0.0.1");
    url = fmt::format("http://127.0.0.1:{}/{}", port, file.filename().string());
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(10ms);
  }
  ~Site() {
    server.stop();
    thread.join();
  }
};

json probe_source(const std::string& path) {
  auto run = clients::ffmpeg::run_captured("/usr/bin/ffprobe",
                                           {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                            "stream=width,height:format=duration,size", "-of", "json", path},
                                           60'000);
  if (!run || !run->success()) throw std::runtime_error("ffprobe cannot read " + path);
  return json::parse(run->out);
}

// The render stage against its encoders run again alone, as the stage ran
// them: the same commands (encoder, threads, inputs, nice level), as many
// side by side, each worker's in its order, on the same cores. Wall: the
// stage's (its plans and checks included) against the pool's; work: the
// stage's process tree, the background preview's share left out, against
// the pool's. The machine's load beside each. Returns the pool's wall time.
double report_render_against_bare(const Timeline& timeline, const std::vector<Call>& render, double from, double to,
                                  const std::vector<int>& processors, pid_t app) {
  const double epoch = std::chrono::duration<double>(timeline.wall_start.time_since_epoch()).count();
  const auto at = [&](double secs_into) { return epoch + secs_into; };
  const double stage_wall = to - from;
  const double preview_cpu = cpu_of(timeline, preview_call_pids(), to) - cpu_of(timeline, preview_call_pids(), from);
  const double stage_cpu = sample_at(timeline, to).tree_cpu - sample_at(timeline, from).tree_cpu - preview_cpu;
  const auto checks = checks_between(at(from), at(to));
  const auto& before = sample_at(timeline, from).jiffies;
  const auto& after = sample_at(timeline, to).jiffies;
  double first = render.front().start, last = render.front().end();
  for (const auto& c : render) first = std::min(first, c.start), last = std::max(last, c.end());

  const auto workers = stage_workers(render);
  std::vector<std::vector<double>> bare_secs;
  const auto bare_before = processor_jiffies();
  const double cpu_before = children_cpu();
  const double bare_wall = bare_as_staged(workers, bare_secs);
  const double bare_cpu = children_cpu() - cpu_before;
  const auto bare_after = processor_jiffies();

  const auto cores = cores_text(processors);
  fmt::print("render {:.1f} s, {:.1f} cpu-s (its process tree; the background preview beside it {:.1f} cpu-s more): "
             "{} encoder runs in {} workers, {:.1f} s from the first's start to the last's end ({:.1f} s after the "
             "stage's start, {:.1f} s before its end), {:.1f} cpu-s; {} checks {:.1f} s, {:.1f} cpu-s; the run's {} "
             "cores {:.1f} busy ({:.2f} of them taken by the host), the machine {:.1f} of {}\n",
             stage_wall, stage_cpu, preview_cpu, render.size(), workers.size(), last - first, first - at(from),
             at(to) - last, cpu_in(render), checks.size(), seconds_in(checks), cpu_in(checks), processors.size(),
             cores_busy(before, after, processors), cores_busy(before, after, processors, true),
             cores_busy(before, after), after.size());
  fmt::print("render bare: the same {} commands (arguments, inputs, nice level), {} at once as the stage's workers, "
             "each worker's in its order, on cores {}: {:.1f} s, {:.1f} cpu-s; those cores {:.1f} busy ({:.2f} of them "
             "taken by the host), the machine {:.1f} of {}, load average {}\n",
             render.size(), workers.size(), cores, bare_wall, bare_cpu, cores_busy(bare_before, bare_after, processors),
             cores_busy(bare_before, bare_after, processors, true), cores_busy(bare_before, bare_after),
             bare_after.size(), load_average());
  for (std::size_t w = 0; w < workers.size(); ++w) {
    std::string runs;
    for (std::size_t i = 0; i < workers[w].size(); ++i)
      runs += fmt::format("{}{:.1f}/{:.1f}", runs.empty() ? "" : " + ", workers[w][i].secs, bare_secs[w][i]);
    fmt::print("  worker {} (s, stage/bare): {}\n", w + 1, runs);
  }
  // What the stage adds on its path besides its encoders, whatever their
  // speed (which the machine's other work moves by more than this from run to
  // run): before the first, between the calls of the worker that ended last,
  // after the last.
  const auto& path = *std::max_element(workers.begin(), workers.end(),
                                       [](const auto& a, const auto& b) { return a.back().end() < b.back().end(); });
  double between = 0;
  for (std::size_t i = 1; i < path.size(); ++i) between += path[i].start - path[i - 1].end();
  const double own = (first - at(from)) + between + (at(to) - last);
  fmt::print("render's own time on its path: {:.2f} s before its first encoder, {:.2f} s between its last worker's, "
             "{:.2f} s after its last: {:.2f} s, {:.1f}% of the stage\n",
             first - at(from), between, at(to) - last, own, 100 * own / stage_wall);
  double bare_total = 0;
  for (const auto& w : bare_secs)
    for (const double secs : w) bare_total += secs;
  fmt::print("render's encoders took {:.2f}x their bare runs' time in the stage (each command against itself, summed)\n",
             seconds_in(render) / bare_total);
  fmt::print("render against bare: wall {:.2f}x, cpu {:.2f}x\n", stage_wall / bare_wall, stage_cpu / bare_cpu);
  // The tree's sampled work runs short of its encoders' own in this window
  // (up to a tenth); counted as the bare pool is (each tool's rusage when it
  // was waited for), with the application's own threads beside them:
  const double counted = cpu_in(render) + cpu_in(checks) + own_cpu(timeline, app, to) - own_cpu(timeline, app, from);
  fmt::print("render's work counted as the bare pool's (encoders, checks, the application's threads): {:.1f} cpu-s, "
             "{:.2f}x\n",
             counted, counted / bare_cpu);
  return bare_wall;
}

// The application the benchmark runs: this build's, or BROLVEK_BENCH_APP (an earlier build, to compare).
std::string app_binary() {
  const char* other = std::getenv("BROLVEK_BENCH_APP");
  return other ? std::string(other) : std::string(BROLVEK_BINARY_DIR) + "/brolvek";
}

std::vector<std::string> app_environment(const road::Model& model) {
  auto env = model.environment();
  env.insert(env.end(), {"XDG_DATA_HOME=" + (work_dir() / "xdg").string(), "DISPLAY=", "WAYLAND_DISPLAY=", kMarker,
                         "BROLVEK_BENCH_CALLS=" + (work_dir() / "calls").string()});
  return env;
}

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Seconds of user and system time a process's own threads used (its children left out).
double own_cpu_of(pid_t pid) {
  const auto stat = test_support::read_stat(fmt::format("/proc/{}", pid));
  return stat ? (stat->utime + stat->stime) / static_cast<double>(::sysconf(_SC_CLK_TCK)) : 0;
}

// While a job runs: the machine's processors and the application's own work,
// by clock time (seconds since the epoch).
struct JobSamples {
  struct Taken {
    double at = 0;
    std::map<int, Jiffies> jiffies;
    double app_cpu = 0;
  };
  std::vector<Taken> taken;
  void take(pid_t app) {
    taken.push_back({std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(),
                     processor_jiffies(), own_cpu_of(app)});
  }
  // The first sample at or after `when`, the last when none: a span measured
  // between two such samples holds all of the stage.
  const Taken& after(double when) const {
    for (const auto& t : taken)
      if (t.at >= when) return t;
    return taken.back();
  }
  const Taken& before(double when) const {
    const Taken* found = &taken.front();
    for (const auto& t : taken)
      if (t.at <= when) found = &t;
    return *found;
  }
};

// Runs the job to its end, polling it as the interface does; its last state.
json run_job(test_support::AppClient& client, pid_t app, const std::string& job_id, JobSamples& samples) {
  client.invoke("start_pipeline", {{"jobId", job_id}});
  for (;;) {
    samples.take(app);
    auto job = client.invoke("get_job", {{"jobId", job_id}}).value;
    const auto status = job.value("status", "");
    if (status == "completed" || status == "failed" || status == "cancelled") return job;
    std::this_thread::sleep_for(200ms);
  }
}

struct RenderPair {
  double stage_wall = 0, bare_wall = 0;
  double stage_cpu = 0, bare_cpu = 0;  // the encoders', checks' and application's work; the bare pool's
  double stage_stolen = 0, bare_stolen = 0;  // cores the host took meanwhile
  double encoders_vs_replays = 0;
};

// One rerun's render stage (from `from` to `to`, seconds since the epoch)
// against its encoders replayed alone at once after it.
RenderPair render_pair(double from, double to, const JobSamples& samples, const std::vector<int>& processors) {
  std::vector<Call> render;
  for (auto& c : calls_writing_below(work_dir() / "xdg"))
    if (c.start >= from && c.start < to) render.push_back(std::move(c));
  RenderPair pair;
  if (render.empty()) return pair;
  pair.stage_wall = to - from;
  // The application's own work from a poll before the stage to one after it: a little more than the stage's.
  const double app_cpu = samples.after(to).app_cpu - samples.before(from).app_cpu;
  pair.stage_cpu = cpu_in(render) + cpu_in(checks_between(from, to)) + app_cpu;
  pair.stage_stolen = cores_busy(samples.before(from).jiffies, samples.after(to).jiffies, processors, true);
  std::vector<std::vector<double>> bare_secs;
  const auto bare_before = processor_jiffies();
  const double cpu_before = children_cpu();
  pair.bare_wall = bare_as_staged(stage_workers(render), bare_secs);
  pair.bare_cpu = children_cpu() - cpu_before;
  pair.bare_stolen = cores_busy(bare_before, processor_jiffies(), processors, true);
  double bare_total = 0;
  for (const auto& w : bare_secs)
    for (const double secs : w) bare_total += secs;
  pair.encoders_vs_replays = seconds_in(render) / bare_total;
  return pair;
}

// The render stage against its bare pool in pairs close in time: the video's
// clips made again (its analyses kept, so each rerun soon reaches its render),
// each render's encoders replayed alone right after it. The host's other work
// (its steal moves a single comparison by 10-15% on this machine) then weighs
// alike on both sides of a pair; the medians are the figures.
void report_render_pairs(benchmark::State& state, const road::Model& model, const std::string& video_id,
                         const json& config, const std::vector<int>& processors, int pairs) {
  auto app = test_support::spawn_app({app_binary()}, app_environment(model), work_dir() / "app-pairs.err");
  test_support::AppClient client;
  if (!test_support::wait_for_url(app, 60s) || !client.open(app.url)) {
    fmt::print("render pairs: the application did not start again\n");
    return;
  }
  std::vector<double> wall, cpu, encoders;
  for (int i = 0; i < pairs; ++i) {
    const auto job_id =
        client.invoke("create_rerun_job", {{"videoId", video_id}, {"pipelineConfig", config}}).value.value("id", "");
    JobSamples samples;
    const auto job = job_id.empty() ? json() : run_job(client, app.pid, job_id, samples);
    if (job.value("status", "") != "completed") {
      fmt::print("render pairs: rerun {} ended {}\n", i + 1, job.dump());
      break;
    }
    const auto timings = client.invoke("get_stage_timings", {{"jobId", job_id}}).value;
    double from = 0, to = 0;
    for (const auto& t : timings)
      if (t["stage"] == "render")
        from = epoch_seconds_of(t.value("started_at", "")), to = epoch_seconds_of(t.value("ended_at", ""));
    const auto pair = render_pair(from, to, samples, processors);
    if (pair.bare_wall <= 0) {
      fmt::print("render pairs: rerun {} rendered nothing\n", i + 1);
      break;
    }
    fmt::print("render pair {}: stage {:.1f} s (host took {:.2f} cores), bare {:.1f} s (host took {:.2f}): wall "
               "{:.3f}x; work (encoders, checks, the application) {:.1f} cpu-s, bare {:.1f}: {:.3f}x; encoders {:.3f}x their "
               "replays\n",
               i + 1, pair.stage_wall, pair.stage_stolen, pair.bare_wall, pair.bare_stolen,
               pair.stage_wall / pair.bare_wall, pair.stage_cpu, pair.bare_cpu, pair.stage_cpu / pair.bare_cpu,
               pair.encoders_vs_replays);
    wall.push_back(pair.stage_wall / pair.bare_wall);
    cpu.push_back(pair.stage_cpu / pair.bare_cpu);
    encoders.push_back(pair.encoders_vs_replays);
  }
  test_support::stop_app(app);
  if (wall.empty()) return;
  const auto [least, most] = std::minmax_element(wall.begin(), wall.end());
  fmt::print("render pairs: {} pairs, wall median {:.3f}x ({:.3f}-{:.3f}x), work median {:.3f}x, encoders against "
             "their replays median {:.3f}x\n",
             wall.size(), median_of(wall), *least, *most, median_of(cpu), median_of(encoders));
  state.counters["render_pairs_wall_x"] = median_of(wall);
  state.counters["render_pairs_cpu_x"] = median_of(cpu);
}

void WholeRun(benchmark::State& state) {
  // Each figure shows as soon as it is known: the bare runs after the run
  // can take minutes on a busy machine.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* source = std::getenv("BROLVEK_BENCH_SOURCE");
  if (!source) {
    state.SkipWithError("BROLVEK_BENCH_SOURCE names no video (run bench/get_clips_run.sh)");
    return;
  }
  const auto info = probe_source(source);
  const double source_secs = std::atof(info["format"]["duration"].get<std::string>().c_str());
  install_ffmpeg_wrapper();
  road::Model model;
  // BROLVEK_BENCH_QUALITY: "full_hd" (the default) or "hd"; BROLVEK_BENCH_LINK=1
  // hands the video over as a link to a loopback web server.
  const std::string quality = std::getenv("BROLVEK_BENCH_QUALITY") ? std::getenv("BROLVEK_BENCH_QUALITY") : "full_hd";
  std::optional<Site> site;
  if (const char* link = std::getenv("BROLVEK_BENCH_LINK"); link && std::string_view(link) == "1") site.emplace(source);
  const std::string layout = std::getenv("BROLVEK_BENCH_LAYOUT") ? std::getenv("BROLVEK_BENCH_LAYOUT") : "face";
  fmt::print("source: {} as a {}, quality {}, layout {}; data in {}\n", source,
             site ? "link " + site->url : std::string("file"), quality, layout, work_dir().string());

  for (auto _ : state) {
    const double cpu_before = children_cpu();
    auto app = test_support::spawn_app({app_binary()}, app_environment(model), work_dir() / "app.err");
    test_support::AppClient client;
    if (!test_support::wait_for_url(app, 60s) || !client.open(app.url)) {
      state.SkipWithError("the application did not start");
      return;
    }
    json input = {{"type", "file"},
                  {"path", source},
                  {"file_name", fs::path(source).filename().string()},
                  {"duration_secs", source_secs},
                  {"width", info["streams"][0]["width"]},
                  {"height", info["streams"][0]["height"]},
                  {"fps", 30},
                  {"file_size_bytes", std::stoull(info["format"]["size"].get<std::string>())}};
    if (site) {
      input = {{"type", "url"},
               {"url", site->url},
               {"title", fs::path(source).stem().string()},
               {"duration_secs", source_secs},
               {"width", info["streams"][0]["width"]},
               {"height", info["streams"][0]["height"]},
               {"fps", 30},
               {"thumbnail_url", ""},
               {"extractor", "generic"}};
    }
    const json config = {{"range", {0, source_secs}},
                         {"detection", {{"genre", "talk"}, {"clip_length", {10, 30}}, {"prompt", ""}}},
                         {"captions", {{"enabled", true}}},
                         {"layout", {{"ratio", "9:16"}, {"mode", layout}, {"quality", quality}}},
                         {"editing_style", {{"enabled", true}}},
                         {"model", {{"provider", "openai"}, {"model", "openai-luna"}}}};
    const auto job_id =
        client.invoke("create_job", {{"input", {{"source", input}, {"pipeline_config", config}}}}).value.value("id", "");

    Timeline timeline;
    const auto processors_at_start = usable_processors();
    std::thread sampler(sample_tree, std::ref(timeline));
    const auto load_at_start = load_average();
    const auto jiffies_at_start = processor_jiffies();
    const auto start = std::chrono::steady_clock::now();
    client.invoke("start_pipeline", {{"jobId", job_id}});
    json job;
    // The interface's side of the run: how long the page's polls of the job take to be answered.
    std::vector<double> answer_ms;
    double slowest_ms = 0, slowest_at = 0, slowest_epoch = 0;
    std::string slowest_stage;  // where the job stood by that answer
    for (;;) {
      const auto asked = std::chrono::steady_clock::now();
      job = client.invoke("get_job", {{"jobId", job_id}}).value;
      answer_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
      if (answer_ms.back() >= slowest_ms) {
        slowest_ms = answer_ms.back();
        slowest_at = std::chrono::duration<double>(asked - start).count();
        slowest_epoch =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
            slowest_ms / 1000;
        slowest_stage = job.contains("current_stage") && job["current_stage"].is_string()
                            ? job["current_stage"].get<std::string>()
                            : std::string("-");
      }
      const auto status = job.value("status", "");
      if (status == "completed" || status == "failed" || status == "cancelled") break;
      std::this_thread::sleep_for(200ms);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto jiffies_at_end = processor_jiffies();
    const auto load_at_end = load_average();
    // The preview may still be in the making once the clips are done: the
    // sampler goes on until it is.
    double preview_done = wall;
    bool gave_up_on_preview = false;
    const auto video_of_job = job.value("video_id", "");
    for (;;) {
      const auto video = client.invoke("get_video", {{"videoId", video_of_job}}).value;
      if (!video.contains("preview") || video["preview"].is_null()) break;
      std::this_thread::sleep_for(200ms);
      preview_done = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (preview_done > wall + kPreviewWaitSecs) {
        gave_up_on_preview = true;
        break;
      }
    }
    timeline.stop = true;
    sampler.join();
    state.SetIterationTime(wall);
    if (job["status"] != "completed") {
      state.SkipWithError(("the run ended " + job.dump()).c_str());
      test_support::kill_group(app);
      return;
    }

    const auto timings = client.invoke("get_stage_timings", {{"jobId", job_id}}).value;
    const auto video_id = job["video_id"].get<std::string>();
    std::size_t clips = 0;
    for (const auto& f : fs::directory_iterator(data_dir() / "clips" / video_id)) clips += f.path().extension() == ".mp4";
    const pid_t app_pid = app.pid;
    test_support::stop_app(app);
    // The application and every tool it started (each waited for by its
    // parent), from its start to its exit: a little more than the run and
    // the preview made after it.
    const double all_cpu = children_cpu() - cpu_before;
    // The run's own: the tree's work up to the run's end, sampled.
    const double tree_cpu = sample_at(timeline, wall).tree_cpu;
    const double preview_in_run = cpu_of(timeline, preview_call_pids(), wall);
    const auto processors = usable_processors();
    // Something that moves the run's processes (quiet.sh keeps only 0-7 for
    // a benchmark) makes its figures those of other cores.
    if (processors != processors_at_start)
      fmt::print("WARNING: the run was moved from cores {} to cores {} while it ran: its figures are not those of "
                 "its cores\n",
                 cores_text(processors_at_start), cores_text(processors));
    const double cores = static_cast<double>(processors.size());
    const double machine_busy = cores_busy(jiffies_at_start, jiffies_at_end);
    const double usable_busy = cores_busy(jiffies_at_start, jiffies_at_end, processors);

    double peak_mb = 0, largest_mb = 0;
    const auto peak_text = memory_peak(timeline, peak_mb, largest_mb);
    fmt::print("\nwhole run: {:.1f} s for {:.0f} s of video ({:.2f}x real time), {} clips\n", wall, source_secs,
               source_secs / wall, clips);
    fmt::print("peak memory: process tree {:.0f} MB {}; largest process {:.0f} MB\n", peak_mb, peak_text, largest_mb);
    fmt::print("cpu: process tree {:.0f} s in the run, {:.1f} of {:.0f} cores busy on average (of it the background "
               "preview {:.0f} s; without it {:.1f} cores); the run's {:.0f} cores {:.1f} busy with everything on "
               "them; the whole machine {:.1f} of {} cores busy; load average {} at the start, {} at the end\n",
               tree_cpu, tree_cpu / wall, cores, preview_in_run, (tree_cpu - preview_in_run) / wall, cores,
               usable_busy, machine_busy, jiffies_at_end.size(), load_at_start, load_at_end);
    std::sort(answer_ms.begin(), answer_ms.end());
    const auto answer_at = [&](double share) { return answer_ms[static_cast<std::size_t>(share * (answer_ms.size() - 1))]; };
    fmt::print("interface: {} polls of the job answered in {:.1f} ms (median), {:.1f} ms (95th percentile), {:.1f} ms "
               "at most ({:.1f} s into the run, in {})\n",
               answer_ms.size(), answer_at(0.5), answer_at(0.95), answer_ms.back(), slowest_at, slowest_stage);
    // What the application's tools did about then: a slow answer that comes with a tool's start or end points
    // at what the application does there.
    for (const auto& c : logged_calls()) {
      const double from = slowest_epoch - 1, to = slowest_epoch + slowest_ms / 1000;
      const auto said = [&](std::string_view what, double at) {
        if (at >= from && at <= to)
          fmt::print("  by the slowest poll: a tool {} {:+.2f} s from its asking: {}\n", what, at - slowest_epoch,
                     c.args.empty() ? std::string("?") : c.args.back());
      };
      said("started", c.start);
      said("ended", c.end());
    }
    state.counters["poll_p50_ms"] = answer_at(0.5);
    state.counters["poll_p95_ms"] = answer_at(0.95);
    state.counters["poll_max_ms"] = answer_ms.back();
    if (gave_up_on_preview)
      fmt::print("preview: gave up waiting {:.0f} s after the clips: still not made; the tree's work to then {:.0f} s, "
                 "to the application's exit {:.0f} s\n",
                 kPreviewWaitSecs, sample_at(timeline, preview_done).tree_cpu, all_cpu);
    else
      fmt::print("preview: made {:.1f} s after the start, {:.1f} s after the clips; the tree's work to then {:.0f} s, "
                 "to the application's exit {:.0f} s\n",
                 preview_done, preview_done - wall, sample_at(timeline, preview_done).tree_cpu, all_cpu);
    state.counters["preview_after_s"] = preview_done - wall;
    state.counters["preview_gave_up"] = gave_up_on_preview;
    state.counters["machine_cores_busy"] = machine_busy;
    state.counters["tree_cpu_s"] = tree_cpu;
    state.counters["tree_cores"] = tree_cpu / wall;
    std::map<std::string, double> stage_secs;
    std::map<std::string, std::pair<double, double>> stage_span;  // seconds into the run
    fmt::print("  {:<15} {:>7} {:>6} {:>13} {:>6} {:>6}  {}\n", "stage", "wall", "share", "from-to", "cores",
               "MB", "busiest (cores)");
    for (const auto& t : timings) {
      const double secs = t["duration_ms"].get<double>() / 1000.0;
      const auto stage = t["stage"].get<std::string>();
      const double from = seconds_into(timeline, t.value("started_at", ""));
      const double to = seconds_into(timeline, t.value("ended_at", ""));
      stage_secs[stage] = secs;
      stage_span[stage] = {from, to};
      fmt::print("  {:<15} {:6.1f}s {:5.1f}% {:5.1f}-{:5.1f}s {:6.1f} {:6.0f}  {}\n", stage, secs, 100.0 * secs / wall,
                 from, to, tree_cores(timeline, from, to), tree_peak_mb(timeline, from, to),
                 busiest(timeline, from, to));
      state.counters[stage] = secs;
    }
    // The tree's cores over the run in 10-s steps: where the machine stands idle.
    std::string steps;
    for (double at = 0; at < wall; at += 10) steps += fmt::format(" {:.1f}", tree_cores(timeline, at, std::min(at + 10, wall)));
    fmt::print("cores busy each 10 s:{}\n", steps);
    state.counters["realtime_x"] = source_secs / wall;
    state.counters["peak_tree_MB"] = peak_mb;

    // BROLVEK_BENCH_BARE=0 leaves out the bare runs (to compare two builds quickly).
    if (const char* bare = std::getenv("BROLVEK_BENCH_BARE"); bare && std::string_view(bare) == "0") continue;
    // The stages' own ffmpeg commands, again, alone.
    std::vector<Call> proxy, render;
    for (const auto& c : calls_writing_below(work_dir() / "xdg")) {
      if (c.args.back().find("/proxies/") != std::string::npos || c.args.back().find("/previews/") != std::string::npos)
        proxy.push_back(c);
      if (c.args.back().find("/clips/") != std::string::npos) render.push_back(c);
    }
    // The render first: the nearer to the run, the nearer the machine's other work to what it was then.
    if (!render.empty() && stage_span.contains("render")) {
      const auto [from, to] = stage_span["render"];
      state.counters["bare_render"] = report_render_against_bare(timeline, render, from, to, processors, app_pid);
    }
    // Made in the stage, or handed over to the background maker (at idle priority).
    const double cpu_before_bare = children_cpu();
    const double bare_proxy = proxy.empty() ? 0 : run_bare(proxy.front(), 1);
    const double bare_proxy_cpu = children_cpu() - cpu_before_bare;
    fmt::print("preview (source_prep {:.1f} s): its ffmpeg ran {:.1f} s using {:.1f} cpu-s; bare alone {:.1f} s using "
               "{:.1f} cpu-s\n",
               stage_secs["source_prep"], seconds_in(proxy), cpu_in(proxy), bare_proxy, bare_proxy_cpu);
    state.counters["bare_proxy"] = bare_proxy;
    // BROLVEK_BENCH_RENDER_PAIRS=N: the render stage against its pool N more times, in pairs.
    if (const char* pairs = std::getenv("BROLVEK_BENCH_RENDER_PAIRS"); pairs && std::atoi(pairs) > 0)
      report_render_pairs(state, model, video_id, config, processors, std::atoi(pairs));
  }
}
BENCHMARK(WholeRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
