// The faces stage with the built-in detector and embedder.
//  - BM_FacesTargets: real faces (python3-skimage's portraits) over a moving
//    test pattern in 1080p: a face 60 pixels wide, two at once, the first
//    one mirrored. Counters: the share of sampled frames on which each face
//    is tracked, and whether every picture of the astronaut is one person
//    and the cameraman another (1) or not (0).
//  - BM_FacesStage: the whole stage (sampling, detection, descriptions,
//    tracks and persons, faces.json written) over a 60-s 720p proxy.
//  - BM_BareDecode: its anchor: exactly the ffmpeg runs the stage makes for
//    that proxy (the same arguments: frames, size, seeks and windows, as the
//    stage's own sampling plan gives them), as many at once as the stage
//    runs, each one's frames read from its pipe and dropped. Its label says
//    what it ran.
//    Both count cpu_s: the CPU seconds of the process and of the children
//    it waited for (ffmpeg, ffprobe), a figure a busy machine skews less
//    than the wall time.
//  - BM_FaceDescriptor: one face chip through the built-in recognition
//    network on one thread, the stage's dearest step per described face.
//   ninja -C build faces_stage_bench && build/bench/faces_stage_bench
// bench/faces_stage.sh runs them with repetitions and prints the ratios.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/assets.hpp"
#include "pipeline/faces/blazeface.hpp"
#include "pipeline/faces/builtin_files.hpp"
#include "pipeline/faces/recognition.hpp"
#include "pipeline/faces/stage.hpp"
#include "config/parallel.hpp"
#include "platform/process_group.hpp"
#include "support/analysis_fixture.hpp"

#include "bench_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace faces = pipeline::faces;

// CPU seconds of this process and of the children it has waited for.
double cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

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

// The whole stage over the video's first `length_ms`, under a video id
// never used before (nothing covered yet); none, with the benchmark marked
// failed, when it fails.
std::optional<faces::FaceAnalysis> fresh_analysis(benchmark::State& state, const fs::path& video,
                                                  std::int64_t length_ms) {
  static int run = 0;
  const std::string id = "bench-" + std::to_string(::getpid()) + "-" + std::to_string(run++);
  auto written = faces::ensure_faces(id, video, {{0, length_ms}}, [](double) {});
  if (!written) {
    state.SkipWithError(written.error().text.c_str());
    return std::nullopt;
  }
  auto analysis = faces::read_faces(id);
  if (!analysis || !*analysis) {
    state.SkipWithError("no faces.json written");
    return std::nullopt;
  }
  return std::move(**analysis);
}

void BM_FacesTargets(benchmark::State& state) {
  work();
  const auto video = analysis_fixture::faces_targets_video();
  std::vector<analysis_fixture::TargetResult> results;
  for (auto _ : state) {
    auto analysis = fresh_analysis(state, video, 9000);
    if (!analysis) return;
    results = analysis_fixture::follow_targets(*analysis);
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

constexpr std::int64_t kSpeedMs = 60000;

void BM_FacesStage(benchmark::State& state) {
  work();
  const auto video = speed_proxy();
  std::size_t persons = 0;
  const double cpu_before = cpu_seconds();
  for (auto _ : state) {
    auto analysis = fresh_analysis(state, video, kSpeedMs);
    if (!analysis) return;
    std::set<std::uint64_t> seen;
    for (const auto& track : analysis->tracks) seen.insert(track.person_id);
    persons = seen.size();
  }
  state.counters["cpu_s"] = (cpu_seconds() - cpu_before) / static_cast<double>(state.iterations());
  state.counters["persons"] = static_cast<double>(persons);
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

// Runs ffmpeg with these arguments and reads its frames to the end; whether
// it ended well.
bool decode_and_drop(const clients::ffmpeg::Args& args) {
  auto cmd = platform::process_group::command(config::assets::tool_path("ffmpeg").string(), args);
  cmd.stdout_mode = platform::process_group::Stdio::Pipe;
  auto child = platform::process_group::spawn(cmd);
  if (!child || !child->stdout_pipe) return false;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    auto got = child->stdout_pipe->read_some(buffer);
    if (!got) return false;
    if (*got == 0) break;
  }
  auto status = platform::process_group::reap(child->pid);
  return status && status->success();
}

// "2 runs, 2 at once: ffmpeg … | ffmpeg …"
std::string plan_label(const faces::SamplingPlan& plan) {
  std::string text = std::to_string(plan.runs.size()) + " runs, " + std::to_string(plan.workers) + " at once:";
  for (const auto& run : plan.runs) {
    text += " | ffmpeg";
    for (const auto& arg : run) text += " " + arg;
  }
  return text;
}

void BM_BareDecode(benchmark::State& state) {
  work();
  const auto video = speed_proxy();
  faces::FacesOptions options;  // as the stage builds them for a proxy
  options.aspect = faces::proxy_aspect(video);
  const auto plan = faces::sampling_plan(config::assets::model_path(std::string(faces::kDetectorFile)), options,
                                         config::assets::model_path(std::string(faces::kEmbedderFile)), video, kSpeedMs,
                                         std::vector<faces::TimeRange>{{0, kSpeedMs}});
  const double cpu_before = cpu_seconds();
  for (auto _ : state) {
    auto ran = config::parallel::run_piece_workers<bool>(
        plan.runs.size(), plan.workers, [] { return error::Result<bool>(true); },
        [&](bool&, std::size_t index) -> error::Result<bool> {
          if (!decode_and_drop(plan.runs[index])) return error::fail(error::faces("bare ffmpeg failed"));
          return true;
        },
        error::faces("a decoding thread panicked"));
    if (!ran) {
      state.SkipWithError(ran.error().text.c_str());
      return;
    }
  }
  state.counters["cpu_s"] = (cpu_seconds() - cpu_before) / static_cast<double>(state.iterations());
  state.SetLabel(plan_label(plan));
}
BENCHMARK(BM_BareDecode)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
