// The picture analyses on a 720p proxy: frames per second of face sampling
// and detection (the bulk of the faces stage) at 1, 2 and the CPU budget's
// workers, with the built-in detector and embedder and with the generated
// stand-in models; and shot detection against the same ffmpeg scene-detect
// command run bare. Sources are made on first use below /tmp.
//   ninja -C build vision_bench && build/bench/vision_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "clients/ffmpeg_args.hpp"
#include "clients/ffmpeg_tool.hpp"
#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "pipeline/faces/stream.hpp"
#include "config/parallel.hpp"
#include "pipeline/shots.hpp"

#include "bench_fixture.hpp"

namespace {

namespace fs = std::filesystem;
constexpr double kSeconds = 30.0;
const char* kPortrait = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

fs::path work() { return bench_fixture::work_dir("brolvek-vision-bench"); }
using bench_fixture::run_or_die;

// 30 s of 1280 × 720: the portrait drifting on a grey canvas, with a hard cut
// to a closer framing half way.
fs::path proxy() {
  const fs::path out = work() / "portrait-720p-30s.mp4";
  if (!fs::exists(out))
    run_or_die("ffmpeg -v error -nostdin -y -loop 1 -framerate 25 -t 15 -i " + std::string(kPortrait) +
               " -loop 1 -framerate 25 -t 15 -i " + kPortrait +
               " -f lavfi -i color=c=0x404040:s=1280x720:r=25:d=30 -filter_complex "
               "\"[0]scale=640:640,setsar=1[a];[1]crop=300:300:60:0,scale=720:720,setsar=1[b];"
               "[2]split[g1][g2];[g1]trim=duration=15[c1];[g2]trim=duration=15,setpts=PTS-STARTPTS[c2];"
               "[c1][a]overlay=x='120+16*t':y=40:shortest=1[s1];[c2][b]overlay=x='400-8*t':y=0:shortest=1[s2];"
               "[s1][s2]concat=n=2:v=1:a=0\" -c:v libx264 -preset veryfast -pix_fmt yuv420p " +
               out.string());
  return out;
}

fs::path generated_models() {
  return bench_fixture::generated_models(work() / "models", "w600k_mbf.onnx", "face_detector face_embedder");
}

// range(0): 0 built-in models, 1 generated models; range(1): workers (0: the budget).
void BM_FaceSampling(benchmark::State& state) {
  const bool generated = state.range(0) == 1;
  const auto workers = state.range(1) == 0 ? config::parallel::cpu_budget_threads()
                                            : static_cast<std::size_t>(state.range(1));
  ::setenv("BROLVEK_FACES_WORKERS", std::to_string(workers).c_str(), 1);
  const fs::path models = generated ? generated_models() : work() / "none";
  pipeline::faces::FacesOptions options;
  options.aspect = 16.0f / 9.0f;
  const std::vector<pipeline::faces::TimeRange> ranges = {{0, static_cast<std::int64_t>(kSeconds * 1000)}};
  const auto video = proxy();
  std::size_t frames = 0;
  for (auto _ : state) {
    auto samples = pipeline::faces::detect_ranges(models / "face_detection_yunet_2023mar_dynamic.onnx", options,
                                                  models / "w600k_mbf.onnx", video, 0, ranges, [](double) {});
    if (!samples) {
      state.SkipWithError(samples.error().text.c_str());
      return;
    }
    frames += samples->frames.size();
  }
  state.counters["workers"] = static_cast<double>(workers);
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(frames) / options.sample_fps, benchmark::Counter::kIsRate);
  ::unsetenv("BROLVEK_FACES_WORKERS");
}
BENCHMARK(BM_FaceSampling)
    ->ArgsProduct({{0, 1}, {1, 2, 0}})
    ->ArgNames({"generated", "workers"})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_ShotsOurs(benchmark::State& state) {
  const auto video = proxy();
  const auto params = pipeline::shots::shot_params();
  for (auto _ : state) {
    auto cuts = pipeline::shots::detect_scene_cuts(video, {}, params, [](double) {});
    if (!cuts) state.SkipWithError(cuts.error().text.c_str());
  }
}
BENCHMARK(BM_ShotsOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ShotsBareFfmpeg(benchmark::State& state) {
  const auto video = proxy();
  const auto params = pipeline::shots::shot_params();
  // The stage's one run of the whole video decodes on the whole budget.
  const auto args = clients::ffmpeg::scene_detect_args(video.string(), params.threshold, params.height, std::nullopt,
                                                       static_cast<std::uint32_t>(config::parallel::cpu_budget_threads()));
  for (auto _ : state) {
    auto run = clients::ffmpeg::run_captured("ffmpeg", args, 600'000);
    if (!run || !run->success()) state.SkipWithError("bare ffmpeg failed");
  }
}
BENCHMARK(BM_ShotsBareFfmpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
