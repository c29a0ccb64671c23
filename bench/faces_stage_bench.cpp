// The faces stage with the built-in detector and embedder.
//  - BM_FacesTargets: real faces (python3-skimage's portraits) over a moving
//    test pattern in 1080p: a face 60 pixels wide, two at once, the first
//    one mirrored. Counters: the share of sampled frames on which each face
//    is tracked, and whether every picture of the astronaut is one person
//    and the cameraman another (1) or not (0).
//  - BM_FacesStage / BM_BareDecode: the stage's sampling and detection over
//    a 60-s 720p proxy against ffmpeg decoding the same frames at the same
//    size with nothing done to them. bench/faces_stage.sh also times the two
//    as whole processes with farm-bench.
//  - BM_FaceDescriptor: one face chip through the built-in recognition
//    network on one thread, the stage's dearest step per described face.
//   ninja -C build faces_stage_bench && build/bench/faces_stage_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "clients/ffmpeg_frames.hpp"
#include "pipeline/faces/blazeface.hpp"
#include "pipeline/faces/builtin_files.hpp"
#include "pipeline/faces/recognition.hpp"
#include "pipeline/faces/stage.hpp"
#include "support/analysis_fixture.hpp"

#include "bench_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace faces = pipeline::faces;

fs::path work() { return bench_fixture::work_dir("brolvek-faces-bench"); }

// 60 s of 1280 × 720 at 30 fps, as a proxy is: the astronaut (face about 80
// pixels) drifting over the moving test pattern, then joined by the cameraman.
fs::path speed_proxy() {
  const fs::path out = work() / "faces-speed-720p-60s.mp4";
  if (const char* given = std::getenv("BROLVEK_BENCH_SOURCE")) return given;
  if (!fs::exists(out))
    bench_fixture::run_or_die(
        "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=60 -loop 1 -framerate 30 -i " +
        std::string(analysis_fixture::kPortrait) + " -loop 1 -framerate 30 -i " + analysis_fixture::kCameraman +
        " -filter_complex \"[1]scale=440:440[a];[2]scale=400:400,format=rgb24[c];"
        "[0][a]overlay=x='100+5*t':y=120:shortest=1[s1];"
        "[s1][c]overlay=x=800:y=200:enable='gte(t,30)':shortest=1,format=yuv420p\" -t 60 -c:v libx264 -preset "
        "veryfast -g 60 -pix_fmt yuv420p " +
        out.string());
  return out;
}

void BM_FacesTargets(benchmark::State& state) {
  work();
  const auto video = analysis_fixture::faces_targets_video();
  static int run = 0;  // a fresh video id for every run, repetitions included
  std::vector<analysis_fixture::TargetResult> results;
  for (auto _ : state) {
    const std::string id = "targets-" + std::to_string(::getpid()) + "-" + std::to_string(run++);
    auto written = faces::ensure_faces(id, video, {{0, 9000}}, [](double) {});
    if (!written) {
      state.SkipWithError(written.error().text.c_str());
      return;
    }
    auto analysis = faces::read_faces(id);
    if (!analysis || !*analysis) {
      state.SkipWithError("no faces.json written");
      return;
    }
    results = analysis_fixture::follow_targets(**analysis);
  }
  const char* names[] = {"face_60px", "pair_astronaut", "pair_cameraman", "mirrored"};
  std::set<std::uint64_t> astronaut, cameraman;
  for (std::size_t i = 0; i < results.size() && i < 4; ++i) {
    state.counters[names[i]] = static_cast<double>(results[i].seen) / static_cast<double>(results[i].sampled);
    auto& persons = analysis_fixture::kTargetFaces[i].astronaut ? astronaut : cameraman;
    persons.insert(results[i].persons.begin(), results[i].persons.end());
  }
  state.counters["identity_holds"] = astronaut.size() == 1 && cameraman.size() == 1 && astronaut != cameraman;
}
BENCHMARK(BM_FacesTargets)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_FacesStage(benchmark::State& state) {
  work();
  const auto video = speed_proxy();
  faces::FacesOptions options;
  options.aspect = faces::proxy_aspect(video);
  std::size_t frames = 0;
  for (auto _ : state) {
    auto samples = faces::detect_ranges(work() / "none" / faces::kDetectorFile, options,
                                        work() / "none" / faces::kEmbedderFile, video, 60000,
                                        std::vector<faces::TimeRange>{{0, 60000}}, [](double) {});
    if (!samples) {
      state.SkipWithError(samples.error().text.c_str());
      return;
    }
    frames += samples->frames.size();
  }
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_FacesStage)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_FaceDescriptor(benchmark::State& state) {
  const auto dir = work() / "models";
  if (!faces::builtin::install(dir)) {
    state.SkipWithError("the built-in models could not be written");
    return;
  }
  auto net = faces::recognition::load_recogniser(dir / faces::builtin::kRecognitionFile, 1);
  if (!net) {
    state.SkipWithError(net.error().text.c_str());
    return;
  }
  std::vector<float> chip(faces::recognition::kChipSize);
  for (std::size_t i = 0; i < chip.size(); ++i) chip[i] = static_cast<float>((i * 7919) % 251);
  for (auto _ : state) {
    auto descriptor = faces::recognition::describe_chip(*net, chip);
    if (!descriptor) {
      state.SkipWithError(descriptor.error().text.c_str());
      return;
    }
    benchmark::DoNotOptimize(descriptor->data());
  }
}
BENCHMARK(BM_FaceDescriptor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareDecode(benchmark::State& state) {
  work();
  const auto video = speed_proxy();
  const auto size = faces::blazeface::frame_size(faces::proxy_aspect(video));
  const auto args =
      clients::ffmpeg::face_frames_sized_args(video.string(), faces::kSampleFps, size.width, size.height, std::nullopt);
  for (auto _ : state)
    if (bench_fixture::run_bare(args) != 0) state.SkipWithError("bare ffmpeg failed");
}
BENCHMARK(BM_BareDecode)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
