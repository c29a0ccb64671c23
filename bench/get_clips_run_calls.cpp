#include "get_clips_run_calls.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "support/app_process.hpp"

namespace get_clips_run {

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

// The process ids of the preview's ffmpeg calls (the logging wrapper and the
// ffmpeg it started), read from the call files' names.
std::vector<pid_t> preview_call_pids() {
  std::vector<pid_t> pids;
  // Every call leaves its arguments as it starts (<pid>.args): the preview
  // is often stopped or killed before its end, and so leaves no record.
  for (const auto& f : fs::directory_iterator(work_dir() / "calls")) {
    if (f.path().extension() != ".args") continue;
    const auto j = json::parse(std::ifstream(f.path()), nullptr, false);
    if (j.is_discarded() || !j.contains("args") || j["args"].empty()) continue;
    if (j["args"].back().get<std::string>().find("/cache/previews/") != std::string::npos)
      pids.push_back(static_cast<pid_t>(std::atoi(f.path().stem().c_str())));
  }
  return pids;
}

}  // namespace get_clips_run
