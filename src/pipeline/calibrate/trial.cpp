/*
 * Small helpers shared by the driver and the stage trials: they cut the run's budget into stage
 * budgets, map stage progress onto the whole bar, and cover phase names, the cancel error, file
 * checks, log lines and timing.
 */
#include "pipeline/calibrate/trial.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

namespace pipeline::calibrate {

std::string_view phase_name(CalibrationPhase phase) {
  switch (phase) {
    case CalibrationPhase::CheckingHardware: return "checking_hardware";
    case CalibrationPhase::ComparingProviders: return "comparing_providers";
    case CalibrationPhase::TuningConcurrency: return "tuning_concurrency";
    case CalibrationPhase::PreparingClip: return "preparing_clip";
    case CalibrationPhase::TestingExport: return "testing_export";
    case CalibrationPhase::LoadingModel: return "loading_model";
    case CalibrationPhase::TestingSlots: return "testing_slots";
    case CalibrationPhase::Done: return "done";
  }
  return "done";
}

StageBudget stage_budget(const StageBudget& run, double share) {
  // A share of 0.22 of 180 s gives 39.6 s; the cast back cuts off fractions of a nanosecond.
  const double seconds = std::chrono::duration<double>(run.budget).count() * share;
  return {std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)), run.window};
}

ProgressFn sub_progress(ProgressFn outer, double lo, double hi) {
  // The callback is moved into the closure, so the result does not depend on the caller's copy.
  // For the range 0.40 to 0.75, a fraction of 0.5 arrives as 0.575.
  return [outer = std::move(outer), lo, hi](double fraction, CalibrationPhase phase) {
    const double held = fraction > 0.0 ? std::min(fraction, 1.0) : 0.0;  // NaN counts as 0
    outer(lo + held * (hi - lo), phase);
  };
}

error::AppError cancelled_error() { return error::faces("calibration cancelled"); }

bool on_disk(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(path, ec);
}

void print_line(std::string_view line) {
  // The length is passed along because a string_view need not end in a null byte.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

double elapsed_seconds(std::chrono::nanoseconds elapsed) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const double seconds = static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
  return std::max(seconds, std::numeric_limits<double>::epsilon());
}

}  // namespace pipeline::calibrate
