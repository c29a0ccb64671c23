#include "get_clips_run_reports.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "get_clips_run_job.hpp"
#include "support/app_process.hpp"

namespace get_clips_run {

using namespace std::chrono_literals;

namespace {

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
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

}  // namespace

Stages report_stages(benchmark::State& state, const Timeline& timeline, const json& timings, double wall,
                     const std::vector<int>& processors) {
  Stages stages;
  fmt::print("  {:<15} {:>7} {:>6} {:>13} {:>6} {:>7} {:>6} {:>6}  {}\n", "stage", "wall", "share", "from-to", "cores",
             "cpu-s", "asks", "MB", "busiest (cores)");
  for (const auto& t : timings) {
    const double secs = t["duration_ms"].get<double>() / 1000.0;
    const auto stage = t["stage"].get<std::string>();
    const double from = seconds_into(timeline, t.value("started_at", ""));
    const double to = seconds_into(timeline, t.value("ended_at", ""));
    stages.secs[stage] = secs;
    stages.span[stage] = {from, to};
    // The tree's work in the stage's span: stages that overlap share it.
    const double cpu = work_at(timeline, to) - work_at(timeline, from);
    fmt::print("  {:<15} {:6.1f}s {:5.1f}% {:5.1f}-{:5.1f}s {:6.1f} {:7.1f} {:6.1f} {:6.0f}  {}\n", stage, secs,
               100.0 * secs / wall, from, to, tree_cores(timeline, from, to), cpu, tree_runnable(timeline, from, to),
               tree_peak_mb(timeline, from, to), busiest(timeline, from, to));
    state.counters[stage + "_cpu"] = cpu;
    state.counters[stage] = secs;
  }
  // The tree's cores over the run in 10-s steps: where the machine stands idle.
  std::string steps;
  for (double at = 0; at < wall; at += 10) steps += fmt::format(" {:.1f}", tree_cores(timeline, at, std::min(at + 10, wall)));
  fmt::print("cores busy each 10 s:{}\n", steps);
  // The cores it asked for meanwhile (its runnable threads): on a busy
  // machine the steps where it asked for fewer than its cores are where a
  // quiet one would stand idle.
  std::string asks;
  for (double at = 0; at < wall; at += 10)
    asks += fmt::format(" {:.1f}", tree_runnable(timeline, at, std::min(at + 10, wall)));
  fmt::print("runnable threads each 10 s:{}\n", asks);
  // Its cores with everything on them: what neither the run nor the
  // machine's other work used stood idle.
  std::string all;
  for (double at = 0; at < wall; at += 10)
    all += fmt::format(" {:.1f}", cores_busy(sample_at(timeline, at).jiffies,
                                             sample_at(timeline, std::min(at + 10, wall)).jiffies, processors));
  fmt::print("its {} cores busy with everything each 10 s:{}\n", processors.size(), all);
  return stages;
}

namespace {

// Stages that ran one after another; those whose spans overlap make one row.
struct Segment {
  std::string names;
  double from = 0, to = 0;
};

std::vector<Segment> stage_segments(const Stages& stages) {
  std::vector<Segment> by_start;
  for (const auto& [name, span] : stages.span) by_start.push_back({name, span.first, span.second});
  std::sort(by_start.begin(), by_start.end(), [](const Segment& a, const Segment& b) { return a.from < b.from; });
  std::vector<Segment> out;
  for (auto& s : by_start) {
    if (!out.empty() && s.from < out.back().to) {
      out.back().names += "+" + s.names;
      out.back().to = std::max(out.back().to, s.to);
    } else {
      out.push_back(std::move(s));
    }
  }
  return out;
}

// The render stage by how many of its encoders ran at once: the wall of
// each count, the cores the tree kept busy meanwhile and the idle
// core-seconds, so that the cost of the pool's size and of each encoder's
// threads shows where fewer encoders are left than the pool has.
void report_encoders_at_once(const Timeline& timeline, const std::vector<Call>& render, std::size_t cores) {
  const double epoch = std::chrono::duration<double>(timeline.wall_start.time_since_epoch()).count();
  std::vector<std::pair<double, int>> events;  // seconds into the run, +1 a start, -1 an end
  for (const auto& c : render) events.push_back({c.start - epoch, 1}), events.push_back({c.end() - epoch, -1});
  std::sort(events.begin(), events.end());
  std::map<int, std::pair<double, double>> by_count;  // encoders at once: wall, work
  int running = 0;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    running += events[i].second;
    const double from = events[i].first, to = events[i + 1].first;
    if (running <= 0 || to <= from) continue;
    by_count[running].first += to - from;
    by_count[running].second += work_at(timeline, to) - work_at(timeline, from);
  }
  std::string text;
  for (auto it = by_count.rbegin(); it != by_count.rend(); ++it) {
    const auto [secs, cpu] = it->second;
    text += fmt::format("{}{} for {:.1f} s at {:.1f} cores ({:.1f} idle core-s)", text.empty() ? "" : "; ", it->first,
                        secs, cpu / secs, secs * static_cast<double>(cores) - cpu);
  }
  fmt::print("render by encoders at once: {}\n", text);
}

}  // namespace

void report_idle_by_stage(const Timeline& timeline, const Stages& stages, double wall, double cores) {
  const auto work = [&](double from, double to) { return work_at(timeline, to) - work_at(timeline, from); };
  const double whole = work(0, wall);
  double rows = 0;
  for (const auto& [name, span] : stages.span) rows += work(span.first, span.second);
  const auto segments = stage_segments(stages);
  double in_stages = 0;
  for (const auto& s : segments) in_stages += work(s.from, s.to);
  fmt::print("the stage rows' work adds up to {:.1f} cpu-s against the run's {:.1f}: {:.1f} counted twice by stages "
             "side by side, {:.1f} between stages (and before the first, after the last)\n",
             rows, whole, rows - in_stages, whole - in_stages);

  fmt::print("idle core-seconds by stage ({:.0f} cores):\n  {:<36} {:>7} {:>8} {:>6} {:>8} {:>6}\n", cores, "stages",
             "wall", "cpu-s", "cores", "idle", "share");
  const double idle_total = wall * cores - whole;
  const auto row = [&](const std::string& names, double secs, double cpu) {
    const double idle = secs * cores - cpu;
    fmt::print("  {:<36} {:6.1f}s {:8.1f} {:6.1f} {:8.1f} {:5.1f}%\n", names, secs, cpu, secs > 0 ? cpu / secs : 0,
               idle, idle_total > 0 ? 100 * idle / idle_total : 0);
  };
  double between_secs = 0, between_cpu = 0, at = 0;
  for (const auto& s : segments) {
    between_secs += std::max(s.from - at, 0.0);
    between_cpu += s.from > at ? work(at, s.from) : 0;
    at = std::max(at, s.to);
  }
  between_secs += std::max(wall - at, 0.0);
  between_cpu += wall > at ? work(at, wall) : 0;
  for (const auto& s : segments)
    if (s.to - s.from >= 0.5) row(s.names, s.to - s.from, work(s.from, s.to));
  double short_secs = 0, short_cpu = 0;
  for (const auto& s : segments)
    if (s.to - s.from < 0.5) short_secs += s.to - s.from, short_cpu += work(s.from, s.to);
  row("stages under 0.5 s", short_secs, short_cpu);
  row("between stages", between_secs, between_cpu);
  row("whole run", wall, whole);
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
  const double stage_cpu = work_at(timeline, to) - work_at(timeline, from) - preview_cpu;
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
  report_encoders_at_once(timeline, render, processors.size());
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

}  // namespace get_clips_run
