#pragma once
// The inference trials: the faces stage's detector (the YuNet file, or the
// built-in detector that runs in its place) and the active-speaker
// stage's LR-ASD model, run through the stages' own session setup on synthetic
// input. Each trial measures one session on the CPU and, when the GPU can run
// the model, one on the GPU; it picks the GPU only when that is at least 1.2×
// faster, and only then sweeps the number of parallel GPU sessions. A machine
// without a usable GPU gets "cpu" and no worker count: the stage keeps its own.
//
// One measurement: every worker builds its own session and makes one untimed
// warm-up run, then all start together at a barrier; the calling thread times
// one window and raises the stop flag; only runs that ended before the flag
// rose count, over the time the window lasted. A model slower than the window
// keeps the window open until its first run ends (at most 20 s). The calling
// thread alone asks the cancel check (a cancel ends the window early); every
// worker is joined before the measurement returns.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "config/ort.hpp"
#include "error/error.hpp"
#include "domain/calibration.hpp"
#include "pipeline/calibrate/trial.hpp"

namespace pipeline::calibrate::inference {

inline constexpr double kGpuMargin = 1.2;
inline constexpr double kSweepTolerance = 0.05;
inline constexpr std::uint64_t kSweepCandidates[] = {1, 2, 3, 4, 6};
inline constexpr std::uint32_t kFrameSide = 960;
inline constexpr std::uint32_t kFrameSeed = 0x9E3779B9u;
inline constexpr std::size_t kAsdFrames = 250;
inline constexpr std::uint32_t kCropSeedMask = 0x5DEECE66u;
inline constexpr std::uint32_t kAudioSeed = 0x12345678u;
inline constexpr std::size_t kAudioValues = 13000;

error::Result<TrialResult<domain::calibration::InferenceCalibration>> calibrate_faces(const StageBudget& budget, const ProgressFn& progress,
                                                                 const CancelFn& cancel);
error::Result<TrialResult<domain::calibration::InferenceCalibration>> calibrate_asd(const StageBudget& budget, const ProgressFn& progress,
                                                               const CancelFn& cancel);

// One worker's session, built on the worker's thread; the closure runs it
// once and answers whether the run succeeded.
using RunOnce = std::function<bool()>;
using OpenWorker = std::function<error::Result<RunOnce>()>;

// Frames per second of `workers` parallel sessions over one window; Faces
// "calibration session build failed: {}" when a worker's session fails.
error::Result<double> measure(std::uint64_t workers, double frames_per_run, std::chrono::nanoseconds window,
                              const CancelFn& cancel, const OpenWorker& open);

// Whether a GPU-preferred session of the model really runs on the GPU.
bool probe_gpu(const std::filesystem::path& model, std::span<const config::ort::DimensionOverride> pinned);

// The GPU wins only when it is at least kGpuMargin times the (positive) CPU.
bool gpu_wins(double cpu_throughput, double gpu_throughput);

// The 250 grey 112 × 112 crops (crop i seeded i XOR 0x5DEECE66) and the
// 13000 audio features (bytes minus 128) of the active-speaker trial.
std::vector<std::vector<std::uint8_t>> synthetic_frames();
std::vector<float> synthetic_audio();

}  // namespace pipeline::calibrate::inference
