#pragma once
// A calibration run. `run_calibration` allows one run at a time, claims the
// single-operation slot under "calibrate", stores a placeholder record that
// marks the run as started (error "interrupted", the attempt count) and hands
// the work to a thread of its own; it answers at once. The thread calls the
// five stage trials in order (faces, active speaker, render, detect, edit),
// each with its share of the 180-s budget; a trial that fails leaves its stage
// on its defaults, and a run whose every trial failed is a failed run. It then
// stores the record, installs what it reads back as
// the calibration the stages obey, emits the final "calibrate://progress"
// event, and only then releases the slot and the running flag.
//
// A run that does not finish never takes away what an earlier run measured:
// the placeholder and the failure record keep the sections of the usable
// record stored before the run (none on a first run), and a run stopped by
// the application's exit puts that record back. A crash therefore leaves the
// earlier measurement in force, marked as an interrupted attempt.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "error/error.hpp"
#include "app/state.hpp"
#include "domain/calibration.hpp"
#include "pipeline/calibrate/trial.hpp"
#include "json/record.hpp"

namespace pipeline::calibrate {

inline constexpr std::string_view kProgressEvent = "calibrate://progress";
inline constexpr std::string_view kSlotKey = "calibrate";

// The payload of "calibrate://progress".
struct CalibrationProgress {
  std::string status;  // "running", "completed" or "failed"
  std::string phase;   // a phase name, or "failed"
  double fraction = 0;
  std::optional<error::ErrorPayload> error;
};
}  // namespace pipeline::calibrate

// A failure as the interface shows it; error/ sits below the record layer.
template <>
struct json::record::Describe<error::ErrorPayload> {
  static constexpr auto get() {
    using P = error::ErrorPayload;
    return record<P>("ErrorPayload", field("message", &P::message), field("support", &P::support));
  }
};

namespace pipeline::calibrate {

constexpr auto describe_json(const CalibrationProgress*) {
  using namespace json::record;
  using P = CalibrationProgress;
  return record<P>("CalibrationProgress", field("status", &P::status), field("phase", &P::phase),
                   field("fraction", &P::fraction), field("error", &P::error));
}
nlohmann::ordered_json to_json(const CalibrationProgress& progress);

// What the driver measured, in the layout of the record's sections.
struct MeasuredStages {
  std::optional<domain::calibration::InferenceCalibration> faces;
  std::optional<domain::calibration::InferenceCalibration> asd;
  std::optional<domain::calibration::RenderCalibration> render;
  std::optional<domain::calibration::SlotCalibration> detect;
  std::optional<domain::calibration::SlotCalibration> edit;
  std::vector<domain::calibration::Sample> samples;
};

// The trial of each stage; tests put their own in.
struct StageTrials {
  Trial<domain::calibration::InferenceCalibration> faces;
  Trial<domain::calibration::InferenceCalibration> asd;
  Trial<domain::calibration::RenderCalibration> render;
  Trial<domain::calibration::SlotCalibration> detect;
  Trial<domain::calibration::SlotCalibration> edit;
};
StageTrials product_trials();

// The driver: each stage with its budget share and progress range; a failed
// trial is logged and leaves its stage none, unless the run was cancelled,
// which fails the run with that trial's error. Ends with a "done" report at 1.
error::Result<MeasuredStages> calibrate_device(const StageBudget& run_budget, const ProgressFn& progress,
                                               const CancelFn& cancel, const StageTrials& trials);

// A record of this machine made now, without sections, with `failure` and
// `attempts`; with `previous`, that record's sections, samples and time.
domain::calibration::Calibration attempt_record(std::optional<domain::calibration::CalibrationError> failure, std::uint32_t attempts,
                           const std::optional<domain::calibration::Calibration>& previous = std::nullopt);

// The attempt number of a new run: 1 when forced, without a usable stored
// record or after a run that measured; else the stored attempts plus one, so
// that only failed and interrupted runs count.
std::uint32_t next_attempt(const std::optional<domain::calibration::Calibration>& stored, bool force);

void emit_progress(app::App& app, const CalibrationProgress& progress);
void report_progress(app::App& app, double fraction, CalibrationPhase phase);

// What the calibration thread owns.
struct CalibrationRun {
  app::App* app = nullptr;
  app::RunningFlag running;
  std::uint32_t attempts = 1;
  std::optional<domain::calibration::Calibration> previous;  // the usable record stored before the run
  StageTrials trials;
};

// Starts a run and returns; null at once also while a run is going. Busy
// "error.busy.anotherJob" while another operation holds the slot.
error::Result<void> run_calibration(app::App& app, db::Db& db, bool force, StageTrials trials = product_trials());

void calibration_thread(CalibrationRun run);

}  // namespace pipeline::calibrate
