#include "pipeline/calibrate/inference.hpp"

#include <fmt/format.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "config/assets.hpp"
#include "error/try.hpp"
#include "pipeline/active_speaker/asd.hpp"
#include "pipeline/calibrate/sweep.hpp"
#include "pipeline/faces/builtin_files.hpp"
#include "pipeline/faces/model.hpp"
#include "pipeline/faces/models.hpp"
#include "config/parallel.hpp"

namespace pipeline::calibrate::inference {

namespace fs = std::filesystem;
using config::ort::GpuMode;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kCancelPoll = std::chrono::milliseconds(20);
// The longest a window waits for the first run of a slow model to end.
constexpr auto kLongestWindow = std::chrono::seconds(20);

// What differs between the two trials.
struct InferenceStage {
  fs::path model;
  bool needs_model = true;  // false: a built-in stand-in runs in the file's place
  std::string_view model_label;
  std::string_view label;  // log lines and samples
  double frames_per_run = 1;
  // The file the GPU probe opens (with its pinned dimensions); none: the CPU only.
  std::optional<fs::path> probed;
  std::vector<config::ort::DimensionOverride> pinned;
  // The worker factory for a mode and an intra-op thread count.
  std::function<OpenWorker(const fs::path& model, GpuMode mode, unsigned threads)> worker;
  // Runs after a trial that chose the GPU.
  std::function<void()> after_gpu_choice;
};

// The shared state of one measurement.
struct Window {
  std::atomic<std::uint64_t> runs{0};     // runs ended inside the window so far
  std::atomic<std::uint64_t> running{0};  // workers still running their model
  std::atomic<bool> stop{false};
  std::mutex error_mutex;
  std::optional<std::string> error;
};

// Stamps the window's opening once every party has arrived, before any of
// them is let go.
struct OpenWindow {
  Clock::time_point* opened;
  void operator()() noexcept { *opened = Clock::now(); }
};
using StartBarrier = std::barrier<OpenWindow>;

void worker_body(Window& shared, StartBarrier& start, const OpenWorker& open) {
  bool arrived = false;
  try {
    auto run_once = open();
    if (!run_once) {
      {
        std::lock_guard lock(shared.error_mutex);
        shared.error = error::display(run_once.error());
      }
      arrived = true;
      start.arrive_and_wait();
      return;
    }
    (void)(*run_once)();  // warm-up; its failure does not count
    shared.running.fetch_add(1);
    arrived = true;
    start.arrive_and_wait();
    // Only runs that end inside the window count: one still going when it
    // closes would credit the window with work done after it.
    while (!shared.stop.load() && (*run_once)() && !shared.stop.load()) shared.runs.fetch_add(1);
    shared.running.fetch_sub(1);
  } catch (...) {
    {
      std::lock_guard lock(shared.error_mutex);
      shared.error = "worker thread panicked";
    }
    if (!arrived) start.arrive_and_wait();
  }
}

// Sleeps one window, cut short when the run is cancelled.
void wait_window(std::chrono::nanoseconds window, const CancelFn& cancel) {
  const auto end = Clock::now() + window;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    if (cancel()) return;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(end - now, kCancelPoll));
  }
}

domain::calibration::Sample provider_row(std::string_view stage, std::string_view backend, std::uint64_t workers, double throughput) {
  return {std::string(stage), std::string(backend), workers, throughput};
}

error::Result<TrialResult<domain::calibration::InferenceCalibration>> run_trial(const InferenceStage& stage, const StageBudget& budget,
                                                           const ProgressFn& progress, const CancelFn& cancel) {
  const fs::path& model = stage.model;
  if (stage.needs_model && !on_disk(model))
    return error::fail(error::faces(fmt::format("calibration needs the {} model at {}", stage.model_label, model.string())));
  const auto start = Clock::now();
  TrialResult<domain::calibration::InferenceCalibration> out;
  const auto measure_with = [&](GpuMode mode, std::uint64_t workers, unsigned threads) {
    return measure(workers, stage.frames_per_run, budget.window, cancel, stage.worker(model, mode, threads));
  };

  progress(0.05, CalibrationPhase::CheckingHardware);
  const bool gpu_usable = stage.probed && probe_gpu(*stage.probed, stage.pinned);
  if (cancel()) return error::fail(cancelled_error());
  progress(0.25, CalibrationPhase::ComparingProviders);

  BROLVEK_TRY(cpu, measure_with(GpuMode::CpuOnly, 1, static_cast<unsigned>(config::parallel::cpu_budget_threads())));
  out.samples.push_back(provider_row(stage.label, "cpu", 1, *cpu));
  std::string gpu_text = "n/a";
  bool use_gpu = false;
  if (gpu_usable) {
    BROLVEK_TRY(gpu, measure_with(GpuMode::Chosen, 1, 1));
    out.samples.push_back(provider_row(stage.label, "gpu", 1, *gpu));
    gpu_text = fmt::format("{:.0f} fps", *gpu);
    use_gpu = gpu_wins(*cpu, *gpu);
  }
  print_line(fmt::format("calibrate/{}: single-session cpu={:.0f} fps gpu={} -> {}", stage.label, *cpu, gpu_text,
                         use_gpu ? "gpu" : "cpu"));
  if (cancel()) return error::fail(cancelled_error());

  out.section.provider = use_gpu ? config::ort::InferenceProvider::Gpu : config::ort::InferenceProvider::Cpu;
  if (use_gpu) {
    const auto candidates = worker_candidates(kSweepCandidates, config::parallel::cpu_budget_threads());
    std::vector<Measurement> measured;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const auto c = candidates[i];
      if (cancel()) return error::fail(cancelled_error());
      if (Clock::now() - start + budget.window > budget.budget) {
        print_line(fmt::format("calibrate/{}: budget spent, stopping the sweep before {}", stage.label, c));
        break;
      }
      progress(0.45 + 0.5 * static_cast<double>(i) / static_cast<double>(candidates.size()),
               CalibrationPhase::TuningConcurrency);
      BROLVEK_TRY(throughput, measure_with(GpuMode::Chosen, c, 1));
      print_line(fmt::format("calibrate/{}: gpu {} workers -> {:.0f} fps", stage.label, c, *throughput));
      out.samples.push_back(provider_row(stage.label, "gpu", c, *throughput));
      measured.emplace_back(c, *throughput);
    }
    out.section.workers = pick_worker_count(measured, kSweepTolerance);
  }
  progress(1.0, CalibrationPhase::Done);
  if (use_gpu && stage.after_gpu_choice) stage.after_gpu_choice();
  return out;
}

// Opening the face embedder once on the GPU fills the runtime's caches, so
// the faces stage's first embedder session opens fast.
void warm_embedder() {
  const fs::path model = config::assets::model_path(faces::kEmbedderFile);
  if (!on_disk(model)) return;
  const config::ort::DimensionOverride batch{"None", 1};
  auto opened = config::ort::open_session(model, 1u, GpuMode::Chosen, std::span(&batch, 1));
  if (!opened) print_line(fmt::format("calibrate: could not warm the embedder cache: {}", opened.error().text));
}

// The detector the faces stage runs: the YuNet file when it is there, else
// the built-in one that stands in for it (measured as the stage will use it).
InferenceStage faces_stage() {
  const auto yunet = config::assets::model_path(faces::kDetectorFile);
  const auto kind = faces::detector_kind(yunet);
  faces::FacesOptions options;
  options.input_size = kFrameSide;
  options.aspect = 16.0f / 9.0f;
  const auto size = faces::frame_size(kind, options);
  auto frame = std::make_shared<const std::vector<std::uint8_t>>(
      synthetic_bytes(std::size_t{size.width} * size.height * 3, kFrameSeed));
  InferenceStage stage{yunet, false, faces::detector_name(kind), "faces", 1.0, {}, {}, {}, warm_embedder};
  if (kind == faces::DetectorKind::Yunet) {
    stage.probed = yunet;
    stage.pinned = {{"H", kFrameSide}, {"W", kFrameSide}};
  } else {
    print_line(fmt::format("calibrate/faces: no {}; measuring the built-in {} detector that runs in its place",
                           faces::kDetectorFile, stage.model_label));
    if (kind == faces::DetectorKind::BlazeFace) stage.probed = config::assets::model_path(faces::builtin::kFrontFile);
  }
  stage.worker = [frame, options, size](const fs::path& model, GpuMode mode, unsigned threads) -> OpenWorker {
    return [frame, options, size, model, mode, threads]() -> error::Result<RunOnce> {
      BROLVEK_TRY(detector, faces::open_detector(model, options, threads, mode));
      auto session = std::make_shared<faces::Detector>(std::move(*detector));
      return RunOnce([frame, size, session] { return faces::detect(*session, {*frame, size}).has_value(); });
    };
  };
  return stage;
}

InferenceStage asd_stage() {
  auto crops = std::make_shared<const std::vector<std::vector<std::uint8_t>>>(synthetic_frames());
  auto audio = std::make_shared<const std::vector<float>>(synthetic_audio());
  const auto model = config::assets::model_path(active_speaker::asd::kModelFile);
  InferenceStage stage{model, true, "LR-ASD", "asd", static_cast<double>(kAsdFrames), model, {}, {}, {}};
  stage.worker = [crops, audio](const fs::path& model, GpuMode mode, unsigned threads) -> OpenWorker {
    return [crops, audio, model, mode, threads]() -> error::Result<RunOnce> {
      BROLVEK_TRY(opened, active_speaker::asd::asd_session(model, threads, mode));
      auto session = std::make_shared<active_speaker::asd::AsdSession>(std::move(*opened));
      return RunOnce([crops, audio, session] {
        return active_speaker::asd::asd_scores(*session, *crops, *audio).has_value();
      });
    };
  };
  return stage;
}

}  // namespace

error::Result<double> measure(std::uint64_t workers, double frames_per_run, std::chrono::nanoseconds window,
                              const CancelFn& cancel, const OpenWorker& open) {
  workers = std::max<std::uint64_t>(workers, 1);
  Window shared;
  // The window opens when the last party arrives, before any is let go: a
  // clock read after the release would miss the runs a worker began while
  // this thread waited to be scheduled.
  Clock::time_point opened;
  StartBarrier start(static_cast<std::ptrdiff_t>(workers + 1), OpenWindow{&opened});
  std::chrono::nanoseconds elapsed{0};
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (std::uint64_t i = 0; i < workers; ++i) {
      try {
        threads.emplace_back(worker_body, std::ref(shared), std::ref(start), std::cref(open));
      } catch (const std::system_error& e) {
        {
          std::lock_guard lock(shared.error_mutex);
          shared.error = fmt::format("could not start a worker thread: {}", e.what());
        }
        (void)start.arrive();  // stands in for the worker that never started
      }
    }
    start.arrive_and_wait();
    wait_window(window, cancel);
    // A model slower than the window: the window lasts until a run ends.
    while (shared.runs.load() == 0 && shared.running.load() > 0 && !cancel() &&
           Clock::now() - opened < kLongestWindow)
      std::this_thread::sleep_for(kCancelPoll);
    shared.stop.store(true);
    elapsed = Clock::now() - opened;
  }  // joins every worker
  if (shared.error) return error::fail(error::faces(fmt::format("calibration session build failed: {}", *shared.error)));
  return static_cast<double>(shared.runs.load()) * frames_per_run / elapsed_seconds(elapsed);
}

bool probe_gpu(const fs::path& model, std::span<const config::ort::DimensionOverride> pinned) {
  auto opened = config::ort::open_session(model, 1u, GpuMode::Chosen, pinned);
  if (!opened) {
    print_line(fmt::format("calibrate: GPU probe failed, CPU only: {}", opened.error().text));
    return false;
  }
  return opened->provider == config::ort::InferenceProvider::Gpu;
}

bool gpu_wins(double cpu_throughput, double gpu_throughput) {
  return cpu_throughput > 0.0 && gpu_throughput >= kGpuMargin * cpu_throughput;
}

std::vector<std::vector<std::uint8_t>> synthetic_frames() {
  std::vector<std::vector<std::uint8_t>> crops;
  crops.reserve(kAsdFrames);
  for (std::uint32_t i = 0; i < kAsdFrames; ++i)
    crops.push_back(synthetic_bytes(active_speaker::asd::kCropBytes, i ^ kCropSeedMask));
  return crops;
}

std::vector<float> synthetic_audio() {
  const auto bytes = synthetic_bytes(kAudioValues, kAudioSeed);
  std::vector<float> audio(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) audio[i] = static_cast<float>(bytes[i]) - 128.0f;
  return audio;
}

error::Result<TrialResult<domain::calibration::InferenceCalibration>> calibrate_faces(const StageBudget& budget, const ProgressFn& progress,
                                                                 const CancelFn& cancel) {
  return run_trial(faces_stage(), budget, progress, cancel);
}

error::Result<TrialResult<domain::calibration::InferenceCalibration>> calibrate_asd(const StageBudget& budget, const ProgressFn& progress,
                                                               const CancelFn& cancel) {
  return run_trial(asd_stage(), budget, progress, cancel);
}

}  // namespace pipeline::calibrate::inference
