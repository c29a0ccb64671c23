// Device calibration on this machine: the whole run's wall time against its
// 180-s budget (generated face and speaker models, the test model server in
// place of llama-server, the real ffmpeg), then the faces stage swept by hand
// over its worker count on a 4-minute proxy, and once with the count it
// chooses under the calibration just measured. bench/calibration.sh compares
// the two. Work files go below /tmp.
//   ninja -C build calibration_bench && bash bench/calibration.sh
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "pipeline/calibrate/active.hpp"
#include "pipeline/calibrate/run.hpp"
#include "pipeline/calibrate/status.hpp"
#include "pipeline/calibrate_report.hpp"
#include "pipeline/faces/stream.hpp"
#include "config/parallel.hpp"
#include "servers/llm_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace cal = pipeline::calibrate;
constexpr std::int64_t kProxyMs = 240'000;
constexpr std::int64_t kFacesShareMs = 30'000;  // the faces stage's video per worker

void run_or_die(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "bench setup failed: %s\n", command.c_str());
    std::exit(1);
  }
}

fs::path work() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / "brolvek-calibration-bench";
    const fs::path assets = d / "assets";
    fs::create_directories(assets / "bin");
    fs::create_directories(assets / "models");
    if (!fs::exists(assets / "models" / "lr_asd.onnx"))
      run_or_die("/usr/bin/python3 " + std::string(BROLVEK_SCRIPTS_DIR) + "/make_test_models.py " +
                 (assets / "models").string() + " --only face_detector active_speaker --no-expected >/dev/null");
    std::ofstream(assets / "models" / "Qwen3.5-9B-UD-Q4_K_XL.gguf") << "GGUF";
    std::ofstream(d / "script.json") << R"({"replies":[{"chat":"{\"summary\":\"ok\"}"}]})";
    const auto server = assets / "bin" / "llama-server";
    std::ofstream(server) << "#!/bin/sh\nexec '" << test_servers::program_path() << "' --script '"
                          << (d / "script.json").string() << "' -- \"$@\"\n";
    fs::permissions(server, fs::perms::owner_all);
    config::assets::set_root(assets);
    config::artifacts::set_root(d / "artifacts");
    return d;
  }();
  return dir;
}

fs::path proxy() {
  const fs::path out = work() / "proxy-240s.mp4";
  if (!fs::exists(out))
    run_or_die("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=640x360:rate=25:duration=240 "
               "-c:v libx264 -preset ultrafast -pix_fmt yuv420p " + out.string());
  return out;
}

void BM_WholeCalibration(benchmark::State& state) {
  work();
  std::size_t stages = 0;
  for (auto _ : state) {
    auto measured = cal::calibrate_device(cal::kRunBudget, [](double, cal::CalibrationPhase) {}, [] { return false; },
                                          cal::product_trials());
    if (!measured) {
      state.SkipWithError(measured.error().text.c_str());
      return;
    }
    domain::calibration::Calibration record;
    record.faces = measured->faces;
    record.asd = measured->asd;
    record.render = measured->render;
    record.detect = measured->detect;
    record.edit = measured->edit;
    stages = cal::stage_reports(record).size();
    std::fprintf(stderr, "calibration: measured \u2014 %s\n", cal::summary_text(record).c_str());
    cal::set_active_calibration(std::move(record));
  }
  state.counters["stages_measured"] = static_cast<double>(stages);
}
BENCHMARK(BM_WholeCalibration)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The faces stage over the whole proxy; range(0) is the forced worker count,
// 0 the count the stage chooses itself under the calibration in force.
void BM_FacesStage(benchmark::State& state) {
  const auto video = proxy();
  const auto calibrated = cal::faces_calibration();
  std::size_t workers = static_cast<std::size_t>(state.range(0));
  if (workers == 0) {
    ::unsetenv("BROLVEK_FACES_WORKERS");
    workers = pipeline::faces::worker_count(kProxyMs, kFacesShareMs, "BROLVEK_FACES_WORKERS",
                                            calibrated ? calibrated->workers : std::nullopt);
  } else {
    ::setenv("BROLVEK_FACES_WORKERS", std::to_string(workers).c_str(), 1);
  }
  pipeline::faces::FacesOptions options;
  options.aspect = 16.0f / 9.0f;
  const std::vector<pipeline::faces::TimeRange> ranges = {{0, kProxyMs}};
  const auto models = work() / "assets" / "models";
  std::size_t frames = 0;
  for (auto _ : state) {
    auto samples = pipeline::faces::detect_ranges(models / "face_detection_yunet_2023mar_dynamic.onnx", options,
                                                  std::nullopt, video, 0, ranges, [](double) {});
    if (!samples) {
      state.SkipWithError(samples.error().text.c_str());
      return;
    }
    frames += samples->frames.size();
  }
  ::unsetenv("BROLVEK_FACES_WORKERS");
  state.counters["workers"] = static_cast<double>(workers);
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FacesStage)
    ->ArgName("workers")
    ->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(6)->Arg(8)->Arg(0)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
