// The peak memory of a clip render against the size of its plan: segments x
// windows from one segment to the plan bounds (500 x 6), each at 1080x1920
// from a 720p source, each window a moving crop. Every case renders in a
// child process of its own, so the peak reported (peak_mb, the largest
// resident set of the render and the ffmpeg runs it waited for) is that
// case's alone; the wall time beside it. Not part of scripts/test.sh: the
// large cases take minutes.
//
// BoundsPlan is the plan at the bounds in its shortest form (500 segments of
// 50 ms, a 25-s clip) and PlainClip a bare ffmpeg run making a plain clip of
// that length from the same source (one crop, the scale, the encoder's own
// settings): what the bounds cost beyond the clip itself. GroupedMinute is a
// 60-s clip of 60 one-second segments of 6 windows (10 groups), beside
// PlainMinute, the plain clip of a minute. Each render case also reports
// work_mb, the most its work folder's files held at once (looked at every
// 20 ms), and work_kb_per_frame, that over the clip's frames. On a
// photographic source (BROLVEK_BENCH_SOURCE, 110 s of 720p30 or more) the
// work files weigh what they would for a user.
//
//   bash bench/render_memory.sh [build dir]
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "clients/ffmpeg_args.hpp"
#include "pipeline/plan/check.hpp"
#include "pipeline/render/clip.hpp"

#include "bench_fixture.hpp"

namespace fs = std::filesystem;
using namespace pipeline::plan;

namespace {

constexpr std::int64_t kSegmentMs = 200;
constexpr std::int64_t kShortSegmentMs = 50;
constexpr int kSourceSeconds = 110;

const fs::path& work_dir() { return bench_fixture::work_dir("brolvek-bench-render-memory"); }

const std::string& source() {
  static const std::string path =
      bench_fixture::source_video(work_dir() / "source-110s-720p30.mp4", "1280x720", kSourceSeconds, {"-g", "60"});
  return path;
}

// `segments` stretches of `segment_ms` of the source in order, each split
// into `windows` horizontal bands, each band's camera moving across the frame.
domain::plan::RenderPlan plan_of(std::int64_t segments, std::int64_t windows, std::int64_t segment_ms = kSegmentMs) {
  domain::plan::RenderPlan plan;
  plan.ratio = "9:16";
  const std::int64_t step = (kSourceSeconds * 1000 - segment_ms) / std::max<std::int64_t>(segments, 1);
  for (std::int64_t s = 0; s < segments; ++s) {
    const std::int64_t start = s * step;
    domain::plan::PlanSegment segment{start, start + segment_ms, {}};
    for (std::int64_t w = 0; w < windows; ++w) {
      domain::plan::PlanWindow window;
      const double band = 1.0 / static_cast<double>(windows);
      window.frame = {0, band * static_cast<double>(w), 1, band};
      window.src = {0.5, 0.5, 1.2, std::nullopt};
      window.keys = std::vector<domain::plan::PlanKey>{{start, domain::plan::SrcView{0.3, 0.5, 1.2, std::nullopt}, domain::plan::Ease::EaseInOut},
                                         {start + segment_ms, domain::plan::SrcView{0.7, 0.5, 1.5, std::nullopt}, domain::plan::Ease::EaseInOut}};
      segment.windows.push_back(window);
    }
    plan.segments.push_back(std::move(segment));
  }
  return plan;
}

pipeline::render::RenderJob job() {
  pipeline::render::RenderJob j;
  j.source_path = source();
  j.source_width = 1280;
  j.source_height = 720;
  j.frame_rate = 30;
  j.output_width = 1080;
  j.output_height = 1920;
  return j;
}

// The one-minute load average as the case ends.
double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// Runs `work` in a child process; its wall time is the iteration's, its peak
// resident set (with the processes it waited for) the case's peak_mb.
template <class Work>
void measure_in_child(benchmark::State& state, const Work& work) {
  for (auto _ : state) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(work() ? 0 : 1);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the render failed");
    state.counters["peak_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  }
  state.counters["load"] = load_average();
}

const fs::path& work_bytes_note() {
  static const fs::path note = work_dir() / "work-bytes";
  return note;
}

// The bytes the regular files in `dir` hold now.
std::uintmax_t bytes_in(const fs::path& dir) {
  std::uintmax_t bytes = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.is_regular_file(ec)) bytes += entry.file_size(ec);
  return bytes;
}

// Renders `plan` and notes the most bytes its work folder held at once.
bool render(const domain::plan::RenderPlan& plan) {
  const fs::path out = work_dir() / "clip.mp4";
  const fs::path work = work_dir() / "work";
  std::atomic<bool> done_flag = false;
  std::uintmax_t most = 0;
  std::thread looker([&] {
    while (!done_flag) {
      most = std::max(most, bytes_in(work));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto done = pipeline::render::render_clip(job(), plan, out, pipeline::render::part_path_for(out), work, nullptr);
  done_flag = true;
  looker.join();
  if (!done) std::fprintf(stderr, "render failed: %s\n", done.error().text.c_str());
  std::ofstream(work_bytes_note()) << most;
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return done.has_value();
}

// The work folder's figures of the render that just ran, for a clip of `frames`.
void report_work_files(benchmark::State& state, double frames) {
  double bytes = 0;
  std::ifstream(work_bytes_note()) >> bytes;
  state.counters["work_mb"] = bytes / 1e6;
  state.counters["work_kb_per_frame"] = bytes / 1e3 / frames;
}

double frames_of(const domain::plan::RenderPlan& plan) {
  return static_cast<double>(domain::plan::clip_length_ms(plan.segments)) * 30.0 / 1000.0;
}

void BM_RenderPeakMemory(benchmark::State& state) {
  const auto plan = plan_of(state.range(0), state.range(1));
  measure_in_child(state, [&] { return render(plan); });
  report_work_files(state, frames_of(plan));
  state.counters["segments"] = static_cast<double>(state.range(0));
  state.counters["windows"] = static_cast<double>(state.range(1));
}

void BM_BoundsPlan(benchmark::State& state) {
  const auto plan = plan_of(pipeline::plan::check::Limits::kSegments, pipeline::plan::check::Limits::kWindows,
                            kShortSegmentMs);
  measure_in_child(state, [&] { return render(plan); });
  report_work_files(state, frames_of(plan));
  state.counters["segments"] = static_cast<double>(plan.segments.size());
  state.counters["windows"] = static_cast<double>(plan.segments.front().windows.size());
}

// A plain clip of `length_s` by hand.
void plain_clip(benchmark::State& state, double length_s) {
  const std::vector<std::string> args{"-hide_banner", "-nostdin", "-ss", "0", "-i", source(), "-t",
                                      clients::ffmpeg::secs3(length_s), "-vf", "crop=404:720:438:0,scale=1080:1920",
                                      "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "60",
                                      "-b:v", "2500k", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", "-y",
                                      (work_dir() / "plain.mp4").string()};
  measure_in_child(state, [&] { return bench_fixture::run_bare(args) == 0; });
  state.counters["segments"] = 1;
  state.counters["windows"] = 1;
}

void BM_PlainClip(benchmark::State& state) {
  plain_clip(state, static_cast<double>(pipeline::plan::check::Limits::kSegments * kShortSegmentMs) / 1000.0);
}

constexpr std::int64_t kMinuteSegments = 60;

void BM_GroupedMinute(benchmark::State& state) {
  const auto plan = plan_of(kMinuteSegments, pipeline::plan::check::Limits::kWindows, 1000);
  measure_in_child(state, [&] { return render(plan); });
  report_work_files(state, frames_of(plan));
  state.counters["segments"] = static_cast<double>(plan.segments.size());
  state.counters["windows"] = static_cast<double>(plan.segments.front().windows.size());
}

void BM_PlainMinute(benchmark::State& state) { plain_clip(state, static_cast<double>(kMinuteSegments)); }

}  // namespace

BENCHMARK(BM_RenderPeakMemory)
    ->Args({1, 6})
    ->Args({10, 6})
    ->Args({50, 6})
    ->Args({200, 1})
    ->Args({200, 6})
    ->Args({pipeline::plan::check::Limits::kSegments, pipeline::plan::check::Limits::kWindows})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_PlainClip)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BoundsPlan)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PlainMinute)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_GroupedMinute)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
