// One whole Get Clips run of the real executable on a talk video, with the
// cloud model at the tests' scripted loopback server (answers read off the
// transcript: a moment every 90 s), measured from outside:
//   - the run's wall time and its multiple of real time;
//   - each stage's wall time from the job's stage-timing rows, and its share;
//   - the peak memory of the process tree (the application and every tool it
//     started, summed, sampled every 100 ms; the share of this benchmark's
//     logging wrappers said beside it), the peak within each stage, and the
//     largest process's;
//   - the run's work: counted by a cgroup of its own when the system lets
//     the benchmark make one (else read off the sampled tree), the /proc
//     tree's figure beside it;
//   - whether the stages' figures add up to the whole, and where the idle
//     core-seconds went, stage by stage;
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
// keeps the run's data folder (its clips and artifacts) for a look afterwards;
// BROLVEK_BENCH_PREVIEW_WAIT the seconds to wait for the preview after the clips.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "get_clips_run_calls.hpp"
#include "get_clips_run_cgroup.hpp"
#include "get_clips_run_job.hpp"
#include "get_clips_run_place.hpp"
#include "get_clips_run_reports.hpp"
#include "get_clips_run_sampler.hpp"
#include "road/road_model.hpp"
#include "support/app_client.hpp"
#include "support/app_process.hpp"

using namespace get_clips_run;
using namespace std::chrono_literals;

namespace {

// The run's cgroup goes when the run ends, whichever way it ends.
struct CgroupRemoval {
  const std::optional<RunCgroup>& group;
  ~CgroupRemoval() {
    if (group && !remove_run_cgroup(*group))
      fmt::print("WARNING: the run's cgroup {} still holds a process: left in place\n", group->dir.string());
  }
};

// How long after the clips the benchmark waits for the background preview
// (BROLVEK_BENCH_PREVIEW_WAIT seconds: at idle priority on a busy machine it
// may not be made for a long time).
double preview_wait_secs() {
  const char* wait = std::getenv("BROLVEK_BENCH_PREVIEW_WAIT");
  return wait ? std::atof(wait) : 900;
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
    // The application starts inside the run's cgroup (what it starts stays
    // there) and this benchmark steps back out, so its own threads are not counted.
    std::string no_cgroup;
    auto cgroup = make_run_cgroup(no_cgroup);
    if (cgroup && !enter_cgroup(cgroup->dir)) {
      no_cgroup = fmt::format("cannot move into {}", cgroup->dir.string());
      remove_run_cgroup(*cgroup);
      cgroup.reset();
    }
    const CgroupRemoval removal{cgroup};
    auto app = test_support::spawn_app({app_binary()}, app_environment(model), work_dir() / "app.err");
    if (cgroup && !enter_cgroup(cgroup->parent)) fmt::print("WARNING: the benchmark's own work is counted in the run's\n");
    fmt::print("work counted by {}\n", cgroup ? fmt::format("the run's cgroup {}", cgroup->dir.string())
                                               : "the /proc tree alone (no cgroup of its own: " + no_cgroup + ")");
    test_support::AppClient client;
    if (!test_support::wait_for_url(app, 60s) || !client.open(app.url)) {
      state.SkipWithError("the application did not start");
      return;
    }
    const json input = source_input(source, info, source_secs, site ? &*site : nullptr);
    const json config = pipeline_config(source_secs, layout, quality);
    const auto job_id =
        client.invoke("create_job", {{"input", {{"source", input}, {"pipeline_config", config}}}}).value.value("id", "");

    Timeline timeline;
    timeline.cgroup = cgroup ? &*cgroup : nullptr;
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
      if (preview_done > wall + preview_wait_secs()) {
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
    // The run's own: the tree's work from the run's start to its end.
    const double tree_cpu = work_at(timeline, wall) - work_at(timeline, 0);
    const double proc_tree_cpu =
        work_at(timeline, wall, &Sample::proc_tree_cpu) - work_at(timeline, 0, &Sample::proc_tree_cpu);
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
    if (cgroup)
      fmt::print("cpu read off /proc (live processes and the children they waited for): {:.1f} cpu-s, {:.1f} short of "
                 "the cgroup's\n",
                 proc_tree_cpu, tree_cpu - proc_tree_cpu);
    // How near the run comes to its cores' limit: the wall time its work
    // would take with every core busy (the background preview's beside it
    // counted, and left out).
    const double floor_secs = tree_cpu / cores, own_floor_secs = (tree_cpu - preview_in_run) / cores;
    fmt::print("work over cores: {:.1f} s ({:.0f} cpu-s over {:.0f} cores), the run's wall {:.2f}x that; without the "
               "background preview {:.1f} s, {:.2f}x\n",
               floor_secs, tree_cpu, cores, wall / floor_secs, own_floor_secs, wall / own_floor_secs);
    state.counters["wall_over_work_per_core"] = wall / floor_secs;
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
                 preview_wait_secs(), sample_at(timeline, preview_done).tree_cpu, all_cpu);
    else
      fmt::print("preview: made {:.1f} s after the start, {:.1f} s after the clips; the tree's work to then {:.0f} s, "
                 "to the application's exit {:.0f} s\n",
                 preview_done, preview_done - wall, sample_at(timeline, preview_done).tree_cpu, all_cpu);
    state.counters["preview_after_s"] = preview_done - wall;
    state.counters["preview_gave_up"] = gave_up_on_preview;
    state.counters["machine_cores_busy"] = machine_busy;
    state.counters["tree_cpu_s"] = tree_cpu;
    state.counters["proc_tree_cpu_s"] = proc_tree_cpu;
    state.counters["tree_cores"] = tree_cpu / wall;
    auto stages = report_stages(state, timeline, timings, wall, processors);
    report_idle_by_stage(timeline, stages, wall, cores);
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
    if (!render.empty() && stages.span.contains("render")) {
      const auto [from, to] = stages.span["render"];
      state.counters["bare_render"] = report_render_against_bare(timeline, render, from, to, processors, app_pid);
    }
    // Made in the stage, or handed over to the background maker (at idle priority).
    const double cpu_before_bare = children_cpu();
    const double bare_proxy = proxy.empty() ? 0 : run_bare(proxy.front(), 1);
    const double bare_proxy_cpu = children_cpu() - cpu_before_bare;
    fmt::print("preview (source_prep {:.1f} s): its ffmpeg ran {:.1f} s using {:.1f} cpu-s; bare alone {:.1f} s using "
               "{:.1f} cpu-s\n",
               stages.secs["source_prep"], seconds_in(proxy), cpu_in(proxy), bare_proxy, bare_proxy_cpu);
    state.counters["bare_proxy"] = bare_proxy;
    // BROLVEK_BENCH_RENDER_PAIRS=N: the render stage against its pool N more times, in pairs.
    if (const char* pairs = std::getenv("BROLVEK_BENCH_RENDER_PAIRS"); pairs && std::atoi(pairs) > 0)
      report_render_pairs(state, model, video_id, config, processors, std::atoi(pairs));
  }
}
BENCHMARK(WholeRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
