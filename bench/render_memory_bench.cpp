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
// settings): what the bounds cost beyond the clip itself.
//
//   bash bench/render_memory.sh [build dir]
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
RenderPlan plan_of(std::int64_t segments, std::int64_t windows, std::int64_t segment_ms = kSegmentMs) {
  RenderPlan plan;
  plan.ratio = "9:16";
  const std::int64_t step = (kSourceSeconds * 1000 - segment_ms) / std::max<std::int64_t>(segments, 1);
  for (std::int64_t s = 0; s < segments; ++s) {
    const std::int64_t start = s * step;
    PlanSegment segment{start, start + segment_ms, {}};
    for (std::int64_t w = 0; w < windows; ++w) {
      PlanWindow window;
      const double band = 1.0 / static_cast<double>(windows);
      window.frame = {0, band * static_cast<double>(w), 1, band};
      window.src = {0.5, 0.5, 1.2, std::nullopt};
      window.keys = std::vector<PlanKey>{{start, SrcView{0.3, 0.5, 1.2, std::nullopt}, Ease::EaseInOut},
                                         {start + segment_ms, SrcView{0.7, 0.5, 1.5, std::nullopt}, Ease::EaseInOut}};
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

bool render(const RenderPlan& plan) {
  const fs::path out = work_dir() / "clip.mp4";
  auto done = pipeline::render::render_clip(job(), plan, out, pipeline::render::part_path_for(out), work_dir() / "work",
                                            nullptr);
  if (!done) std::fprintf(stderr, "render failed: %s\n", done.error().text.c_str());
  std::error_code ignored;
  fs::remove_all(work_dir() / "work", ignored);
  return done.has_value();
}

void BM_RenderPeakMemory(benchmark::State& state) {
  const auto plan = plan_of(state.range(0), state.range(1));
  measure_in_child(state, [&] { return render(plan); });
  state.counters["segments"] = static_cast<double>(state.range(0));
  state.counters["windows"] = static_cast<double>(state.range(1));
}

void BM_BoundsPlan(benchmark::State& state) {
  const auto plan = plan_of(pipeline::plan::check::Limits::kSegments, pipeline::plan::check::Limits::kWindows,
                            kShortSegmentMs);
  measure_in_child(state, [&] { return render(plan); });
  state.counters["segments"] = static_cast<double>(plan.segments.size());
  state.counters["windows"] = static_cast<double>(plan.segments.front().windows.size());
}

// A plain clip of the bounds plan's length by hand.
void BM_PlainClip(benchmark::State& state) {
  const double length_s = static_cast<double>(pipeline::plan::check::Limits::kSegments * kShortSegmentMs) / 1000.0;
  const std::vector<std::string> args{"-hide_banner", "-nostdin", "-ss", "0", "-i", source(), "-t",
                                      clients::ffmpeg::secs3(length_s), "-vf", "crop=404:720:438:0,scale=1080:1920",
                                      "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "60",
                                      "-b:v", "2500k", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", "-y",
                                      (work_dir() / "plain.mp4").string()};
  measure_in_child(state, [&] { return bench_fixture::run_bare(args) == 0; });
  state.counters["segments"] = 1;
  state.counters["windows"] = 1;
}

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
