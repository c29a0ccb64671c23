#pragma once
// What the calibration driver and its five stage trials agree on: each trial
// gets its share of the run's time budget, a progress callback that maps its
// own 0..1 into the stage's part of the whole bar, and the run's cancel check,
// which it asks only from the calling thread. A trial joins every worker
// thread it starts before it returns, and answers a cancel with the one
// cancelled error, whichever stage it measures.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "error/error.hpp"
#include "domain/calibration.hpp"

namespace pipeline::calibrate {

struct StageBudget {
  std::chrono::nanoseconds budget{0};  // the time the stage may spend
  std::chrono::nanoseconds window{0};  // one inference measurement window
};

// The whole run: 180 s, measured in windows of 0.4 s.
inline constexpr StageBudget kRunBudget{std::chrono::seconds(180), std::chrono::milliseconds(400)};

enum class CalibrationPhase : std::uint8_t {
  CheckingHardware,
  ComparingProviders,
  TuningConcurrency,
  PreparingClip,
  TestingExport,
  LoadingModel,
  TestingSlots,
  Done,
};

// "checking_hardware" ... "done": the name the interface receives.
std::string_view phase_name(CalibrationPhase phase);

using ProgressFn = std::function<void(double fraction, CalibrationPhase phase)>;
using CancelFn = std::function<bool()>;

// The run budget times `share` (as seconds in a double); the window is copied.
StageBudget stage_budget(const StageBudget& run, double share);

// What a successful trial gives: its stage's section and the samples behind
// it, in the order measured.
template <class Section>
struct TrialResult {
  Section section;
  std::vector<domain::calibration::Sample> samples;
};

template <class Section>
using Trial = std::function<error::Result<TrialResult<Section>>(const StageBudget&, const ProgressFn&, const CancelFn&)>;

// Wraps `outer` for a stage range [lo, hi]: (f, phase) reaches it as
// (lo + clamp(f, 0, 1) × (hi − lo), phase). Every call passes on.
ProgressFn sub_progress(ProgressFn outer, double lo, double hi);

// Faces "calibration cancelled": the one error of a cancelled trial.
error::AppError cancelled_error();

// Whether the file's metadata can be read (the file is there).
bool on_disk(const std::filesystem::path& path);

// One diagnostic line on standard error.
void print_line(std::string_view line);

// Seconds of a duration as whole seconds plus nanoseconds / 1e9, never below
// the double epsilon, so a throughput division is always defined.
double elapsed_seconds(std::chrono::nanoseconds elapsed);

// Starts one thread per item running `body(item)` and joins them all, in start
// order, before returning what each gave back. A body that throws gives
// `on_throw()` for its slot instead.
template <class Out, class In, class Body, class OnThrow>
std::vector<Out> join_trials(std::vector<In> items, Body body, OnThrow on_throw) {
  std::vector<Out> results(items.size());
  std::vector<std::jthread> threads;
  threads.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    try {
      threads.emplace_back([&, i] {
        try {
          results[i] = body(std::move(items[i]));
        } catch (...) {
          results[i] = on_throw();
        }
      });
    } catch (...) {
      results[i] = on_throw();
    }
  }
  for (auto& t : threads) t.join();
  return results;
}

}  // namespace pipeline::calibrate
