/*
 * Carries one device calibration from its claims to its closing event. The start claims the
 * operation slot and the running flag, reads the stored record, writes a placeholder over it and
 * hands the work to a detached thread. That thread drives the stage trials one after another and
 * gathers their sections and samples. It ends with a fresh record, with a failure record that
 * keeps the earlier sections, or with the earlier record put back.
 */
#include "pipeline/calibrate/run.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "config/cancel.hpp"
#include "error/try.hpp"
#include "i18n/i18n.hpp"
#include "pipeline/calibrate/active.hpp"
#include "pipeline/calibrate/encode.hpp"
#include "pipeline/calibrate/inference.hpp"
#include "pipeline/calibrate/llm.hpp"
#include "pipeline/calibrate/status.hpp"
#include "pipeline/calibrate_report.hpp"
#include "pipeline/detect/prompt.hpp"
#include "store/app_setting.hpp"

namespace pipeline::calibrate {

namespace {

// One row of the driver's table: the budget share, the progress range and the
// line printed when the stage's trial fails.
struct StageRow {
  // The shares add up to 1. Each is taken from the whole run's budget, so time one stage leaves
  // unspent is not handed to the next.
  double share;
  // Each row's `lo` equals the `hi` of the row before it, so the ranges cover the bar without gap
  // or overlap.
  double lo;
  double hi;
  // Needs exactly one {} for the error: it is formatted at run time, so the compiler does not
  // check it.
  const char* failure_line;
};

// Out of 180 s the shares give 10.8 s each to faces and active speaker, 39.6 s to render, 72 s to
// detect and 46.8 s to edit.
constexpr StageRow kFacesRow{0.06, 0.0, 0.08, "calibrate: faces not measured, keeping defaults: {}"};
constexpr StageRow kAsdRow{0.06, 0.08, 0.15, "calibrate: active_speaker not measured, keeping defaults: {}"};
constexpr StageRow kRenderRow{0.22, 0.15, 0.40, "calibrate: render not measured, keeping defaults: {}"};
constexpr StageRow kDetectRow{0.40, 0.40, 0.75, "calibrate: detect not measured, keeping defaults: {}"};
constexpr StageRow kEditRow{0.26, 0.75, 1.0, "calibrate: edit not measured, keeping defaults: {}"};

// Runs one stage's trial; only a cancelled run makes its failure the run's.
template <class Section>
error::Result<void> run_stage(const StageRow& row, const Trial<Section>& trial, std::optional<Section>& section,
                              std::vector<domain::calibration::Sample>& samples, const StageBudget& run_budget, const ProgressFn& progress,
                              const CancelFn& cancel) {
  auto measured = trial(stage_budget(run_budget, row.share), sub_progress(progress, row.lo, row.hi), cancel);
  if (measured) {
    section = std::move(measured->section);
    samples.insert(samples.end(), measured->samples.begin(), measured->samples.end());
    return {};
  }
  // Asked only after a failure: with a cancel pending the error ends the run, otherwise it is
  // printed, `section` stays empty and the next stage follows.
  if (cancel()) return error::fail(std::move(measured.error()));
  print_line(fmt::format(fmt::runtime(row.failure_line), error::display(measured.error())));
  return {};
}

std::string unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return {};
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void keep_sections(domain::calibration::Calibration& record, const domain::calibration::Calibration& from) {
  record.faces = from.faces;
  record.asd = from.asd;
  record.render = from.render;
  record.detect = from.detect;
  record.edit = from.edit;
  record.samples = from.samples;
}

// A read failure, an absent record and an unusable one all come out as none, so the run goes on as
// if nothing had been measured before.
std::optional<domain::calibration::Calibration> usable_stored(db::Db& db) {
  auto stored = store::app_setting::device_calibration(db);
  if (!stored || !*stored || !is_usable(**stored)) return std::nullopt;
  return std::move(**stored);
}

// The stored setting as it was before the run: the earlier record, or none.
void put_back(db::Db& db, const std::optional<domain::calibration::Calibration>& previous) {
  // Without an earlier record the setting is removed, since a placeholder left behind would read
  // as an interrupted attempt. Either write is best effort.
  if (previous) {
    (void)store::app_setting::set_device_calibration(db, *previous);
  } else {
    (void)store::app_setting::remove(db, store::app_setting::kDeviceCalibration);
  }
}

bool measured_nothing(const MeasuredStages& measured) {
  return !measured.faces && !measured.asd && !measured.render && !measured.detect && !measured.edit;
}

// A run that measured something: its record carries no failed attempt.
void finish_success(app::App& app, db::Db& db, MeasuredStages measured) {
  // No previous record is passed, so a stage that failed this time has no section even if an
  // earlier run had measured it.
  domain::calibration::Calibration record = attempt_record(std::nullopt, 0);
  record.faces = std::move(measured.faces);
  record.asd = std::move(measured.asd);
  record.render = std::move(measured.render);
  record.detect = std::move(measured.detect);
  record.edit = std::move(measured.edit);
  record.samples = std::move(measured.samples);
  const std::string summary = summary_text(record);
  if (auto saved = store::app_setting::set_device_calibration(db, record); !saved)
    print_line(fmt::format("calibration: could not save the result: {}", error::display(saved.error())));
  // What is installed is what the next start will restore.
  if (auto stored = store::app_setting::device_calibration(db); stored && *stored)
    set_active_calibration(std::move(**stored));
  print_line(fmt::format("calibration: measured \u2014 {}", summary));
  emit_progress(app, {"completed", "done", 1.0, std::nullopt});
}

void finish_failure(app::App& app, db::Db& db, const CalibrationRun& run, const error::UserMessage& message,
                    std::string_view detail) {
  print_line(fmt::format("calibration: failed, keeping the built-in defaults: {}", detail));
  const auto record = attempt_record(domain::calibration::CalibrationError{error::StoredRepr{message}}, run.attempts, run.previous);
  if (auto saved = store::app_setting::set_device_calibration(db, record); !saved)
    print_line(fmt::format("calibration: could not record the failure: {}", error::display(saved.error())));
  // The record stores the untranslated message, which the status localizes at each reading; the
  // event carries the text in the language current now.
  const error::ErrorPayload payload{i18n::translate(message.msg, i18n::current_locale()), message.support};
  emit_progress(app, {"failed", "failed", 1.0, payload});
}

// Undoes the claims of a start that never reached its thread.
struct StartGuard {
  const app::RunningFlag& flag;
  bool armed = true;
  ~StartGuard() {
    if (!armed) return;
    config::cancel::clear_if_current(kSlotKey);
    app::clear(flag);
  }
};

}  // namespace

nlohmann::ordered_json to_json(const CalibrationProgress& progress) {
  nlohmann::ordered_json out;
  out["status"] = progress.status;
  out["phase"] = progress.phase;
  out["fraction"] = progress.fraction;
  out["error"] = progress.error ? error::to_value(*progress.error) : nlohmann::ordered_json(nullptr);
  return out;
}

StageTrials product_trials() {
  return {inference::calibrate_faces, inference::calibrate_asd, encode::calibrate_render,
          [](const StageBudget& budget, const ProgressFn& progress, const CancelFn& cancel) {
            return llm::calibrate_llm("detect", detect::DetectSettings{}.ctx, "BROLVEK_DETECT_DISABLE_GPU", budget.budget,
                                      progress, cancel);
          },
          [](const StageBudget& budget, const ProgressFn& progress, const CancelFn& cancel) {
            return llm::calibrate_edit(budget.budget, progress, cancel);
          }};
}

error::Result<MeasuredStages> calibrate_device(const StageBudget& run_budget, const ProgressFn& progress,
                                               const CancelFn& cancel, const StageTrials& trials) {
  MeasuredStages out;
  const auto stage = [&](const StageRow& row, const auto& trial, auto& section) {
    return run_stage(row, trial, section, out.samples, run_budget, progress, cancel);
  };
  BROLVEK_TRY_VOID(stage(kFacesRow, trials.faces, out.faces));
  // A trial can succeed although a cancel came in meanwhile, and run_stage then reports no
  // failure; this check keeps the next stage from starting. None follows the edit stage, so a
  // cancel arriving after its success leaves the run complete.
  if (cancel()) return error::fail(cancelled_error());
  BROLVEK_TRY_VOID(stage(kAsdRow, trials.asd, out.asd));
  if (cancel()) return error::fail(cancelled_error());
  BROLVEK_TRY_VOID(stage(kRenderRow, trials.render, out.render));
  if (cancel()) return error::fail(cancelled_error());
  BROLVEK_TRY_VOID(stage(kDetectRow, trials.detect, out.detect));
  if (cancel()) return error::fail(cancelled_error());
  BROLVEK_TRY_VOID(stage(kEditRow, trials.edit, out.edit));
  // In a real run this still goes out as a "running" event; the thread sends the closing one after
  // it has dealt with the record.
  progress(1.0, CalibrationPhase::Done);
  return out;
}

domain::calibration::Calibration attempt_record(std::optional<domain::calibration::CalibrationError> failure, std::uint32_t attempts,
                           const std::optional<domain::calibration::Calibration>& previous) {
  domain::calibration::Calibration record;
  record.schema_version = domain::calibration::kSchemaVersion;
  record.fingerprint = calibration_fingerprint();
  record.measured_at = unix_seconds_now();
  if (previous) {
    keep_sections(record, *previous);
    // The kept sections were measured at that time, so a failed rerun must not make old figures
    // look new.
    record.measured_at = previous->measured_at;
  }
  record.error = std::move(failure);
  record.attempts = attempts;
  return record;
}

// A first run is attempt 1. If it fails or is cut off, the stored 1 makes the next unforced run
// attempt 2, and after that one fails status_of no longer asks for another.
std::uint32_t next_attempt(const std::optional<domain::calibration::Calibration>& stored, bool force) {
  // Only failed or interrupted runs count; a measurement starts the count afresh.
  if (force || !stored || !is_usable(*stored) || !stored->error) return 1;
  return stored->attempts + 1;
}

void emit_progress(app::App& app, const CalibrationProgress& progress) { app::emit(app, kProgressEvent, to_json(progress)); }

void report_progress(app::App& app, double fraction, CalibrationPhase phase) {
  emit_progress(app, {"running", std::string(phase_name(phase)), fraction, std::nullopt});
}

error::Result<void> run_calibration(app::App& app, db::Db& db, bool force, StageTrials trials) {
  const auto& flag = app.calibration.running;
  const auto begun = app::begin_operation(flag, kSlotKey);
  // A run already under way: the page follows it.
  if (begun == config::cancel::Begun::KindBusy) return {};
  if (begun == config::cancel::Begun::SlotBusy) return error::fail(error::busy(i18n::msg("error.busy.anotherJob")));
  StartGuard guard{flag};

  // Must be read before the placeholder is written, which would otherwise be taken for the earlier
  // record.
  auto previous = usable_stored(db);
  const std::uint32_t attempts = next_attempt(previous, force);
  // Written before the thread starts, so a crash during the trials finds the attempt already
  // counted. A failed write is only printed and the run goes on.
  if (auto saved = store::app_setting::set_device_calibration(db, attempt_record(domain::calibration::Interrupted{}, attempts, previous));
      !saved)
    print_line(fmt::format("calibration: could not record the attempt: {}", error::display(saved.error())));

  CalibrationRun run{&app, flag, attempts, std::move(previous), std::move(trials)};
  // A separate copy, because `run` is moved towards the thread and cannot be relied on if the
  // thread fails to start.
  const auto kept = run.previous;
  try {
    std::thread(calibration_thread, std::move(run)).detach();
  } catch (const std::system_error& e) {
    // Done before the guard releases the claims on return, so another run cannot start in between
    // and read the placeholder as its earlier record.
    put_back(db, kept);
    return error::fail(error::internal(fmt::format("could not start the calibration thread: {}", e.what())));
  }
  // From here calibration_thread releases the slot and the flag; a guard still armed would free
  // them while the run is going.
  guard.armed = false;
  return {};
}

// Runs detached with a bare pointer to the app, so the app and its database must outlive it.
void calibration_thread(CalibrationRun run) {
  app::App& app = *run.app;
  db::Db& db = *app.db;
  const ProgressFn progress = [&app](double fraction, CalibrationPhase phase) { report_progress(app, fraction, phase); };
  auto measured = calibrate_device(kRunBudget, progress, config::cancel::is_cancelled, run.trials);
  config::cancel::mark_ending(kSlotKey);
  if (measured && !measured_nothing(*measured)) {
    finish_success(app, db, std::move(*measured));
  } else if (measured) {
    // Every trial failed: nothing the stages could obey, so the run failed.
    finish_failure(app, db, run, {i18n::msg("error.calibration.nothingMeasured"), false},
                   "no stage could be measured");
  } else if (config::cancel::is_shutting_down()) {
    // Reached only when the run failed during shutdown: no event is sent and the attempt is not
    // counted. A cancel without shutdown takes the branch below and is stored as a failed attempt.
    put_back(db, run.previous);
  } else {
    finish_failure(app, db, run, error::user_message(measured.error()), error::display(measured.error()));
  }
  config::cancel::clear_if_current(kSlotKey);
  app::clear(run.running);
}

}  // namespace pipeline::calibrate
