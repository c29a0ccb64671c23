// The calibration driver with scripted trials, and whole runs started as the
// command starts them: the placeholder, the attempt count, one run at a time,
// the busy slot, the events in order, the stored and installed record, and
// what a run that does not finish leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/cancel.hpp"
#include "config/process.hpp"
#include "i18n/i18n.hpp"
#include "pipeline/calibrate/active.hpp"
#include "pipeline/calibrate/run.hpp"
#include "pipeline/calibrate/status.hpp"
#include "pipeline/calibrate_report.hpp"
#include "platform/shell/events.hpp"
#include "store/app_setting.hpp"
#include "support/ending_operation.hpp"
#include "support/temp_db.hpp"

namespace {

namespace cal = pipeline::calibrate;
using cal::CalibrationPhase;
using config::ort::InferenceProvider;
using namespace std::chrono_literals;

// Builds a trial that ignores its budget and its cancel check, reports 0, 0.5 and 1.0 in its own 0
// to 1 scale, and returns the given section with one sample. The driver turns those fractions into
// parts of the whole run, which is why the tests see other numbers than the ones sent here.
template <class Section>
cal::Trial<Section> succeeding(Section section, std::string stage, std::vector<std::string>* order = nullptr) {
  // Captures by value because the trial runs long after the parameters are gone. The order pointer
  // is copied too, so the vector behind it must live until the last stage has run.
  return [=](const cal::StageBudget&, const cal::ProgressFn& progress, const cal::CancelFn&)
             -> error::Result<cal::TrialResult<Section>> {
    // The stage name is logged on entry, so the vector shows the order in which the stages
    // started; a null pointer means that nobody asked for it.
    if (order) order->push_back(stage);
    progress(0.0, CalibrationPhase::CheckingHardware);
    progress(0.5, CalibrationPhase::TestingSlots);
    progress(1.0, CalibrationPhase::Done);
    // One sample per successful trial lets a test count the measured stages by the number of
    // samples alone.
    return cal::TrialResult<Section>{section, {{stage, "cpu", 1, 2.5}}};
  };
}

// A trial that fails at once without reporting progress. The error is of the ffmpeg kind whatever
// the stage, so its displayed text starts with "ffmpeg error: ". Section cannot be deduced from
// the text and has to be named at each call.
template <class Section>
cal::Trial<Section> failing(std::string text) {
  return [=](const cal::StageBudget&, const cal::ProgressFn&, const cal::CancelFn&)
             -> error::Result<cal::TrialResult<Section>> { return error::fail(error::ffmpeg(text)); };
}

// The five expected sections. They differ wherever two stages share a type: faces and asd in
// provider and workers, detect and edit in slots and ceiling (2 and 5 against 4 and none). A
// driver that swapped two stages would therefore fail the comparisons.
const domain::calibration::InferenceCalibration kFaces{InferenceProvider::Cpu, std::nullopt};
const domain::calibration::InferenceCalibration kAsd{InferenceProvider::Gpu, 2};
const domain::calibration::RenderCalibration kRender{"libx264", 3, std::nullopt};
const domain::calibration::SlotCalibration kDetect{"Qwen3.5-9B-UD-Q4_K_XL.gguf", 2, 5};
const domain::calibration::SlotCalibration kEdit{"Qwen3.5-9B-UD-Q4_K_XL.gguf", 4, std::nullopt};

// The members are filled by position, so the order here has to follow StageTrials: faces, asd,
// render, detect, edit. Tests take this full set and replace only the stage they care about.
cal::StageTrials all_succeeding(std::vector<std::string>* order = nullptr) {
  return {succeeding(kFaces, "faces", order), succeeding(kAsd, "asd", order), succeeding(kRender, "render", order),
          succeeding(kDetect, "detect", order), succeeding(kEdit, "edit", order)};
}

// Runs the driver directly, without an app or a database, with each trial wrapped to note the
// budget it was handed. Order, budgets and progress reports are collected separately and checked
// after the run.
TEST(Driver, StagesInOrderWithTheirBudgetsAndRanges) {
  std::vector<std::string> order;
  std::vector<double> budgets;
  auto trials = all_succeeding(&order);
  // Takes the trial by value and copies it into the new closure. Assigning the result back to the
  // same member is fine because the closure calls its own copy; a reference to the member would
  // make it call itself without end.
  const auto wrap = [&](auto trial) {
    return [&budgets, trial](const cal::StageBudget& b, const cal::ProgressFn& p, const cal::CancelFn& c) {
      // Converted to seconds as a double so that the comparison does not depend on the clock unit
      // the budget is kept in.
      budgets.push_back(std::chrono::duration<double>(b.budget).count());
      return trial(b, p, c);
    };
  };
  trials.faces = wrap(trials.faces);
  trials.asd = wrap(trials.asd);
  trials.render = wrap(trials.render);
  trials.detect = wrap(trials.detect);
  trials.edit = wrap(trials.edit);
  std::vector<std::pair<double, std::string>> reports;
  // The phase is stored as its name next to the overall fraction, and the cancel check answers no
  // throughout, so all five stages run.
  const auto measured = cal::calibrate_device(
      cal::kRunBudget, [&](double f, CalibrationPhase p) { reports.emplace_back(f, std::string(cal::phase_name(p))); },
      [] { return false; }, trials);
  ASSERT_TRUE(measured.has_value());
  EXPECT_EQ(order, (std::vector<std::string>{"faces", "asd", "render", "detect", "edit"}));
  // The run budget is 180 s and the shares are 0.06, 0.06, 0.22, 0.40 and 0.26. They add up to 1,
  // so the five budgets add up to 180 s; render, for example, gets 0.22 * 180 = 39.6.
  const double expected_budgets[] = {10.8, 10.8, 39.6, 72.0, 46.8};
  ASSERT_EQ(budgets.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(budgets[i], expected_budgets[i], 1e-6);
  // Each stage's start, middle and done at the top of its range, then the run's own "done".
  const double expected[] = {0.0,  0.04, 0.08,  0.08, 0.115, 0.15, 0.15, 0.275, 0.40,
                             0.40, 0.575, 0.75, 0.75, 0.875, 1.0,  1.0};
  // Five stages with three reports each and the closing one make sixteen. A value is the low end
  // plus the stage's fraction of the range: render runs from 0.15 to 0.40, so its middle is 0.15 +
  // 0.5 * 0.25 = 0.275. The size is asserted first because the loop indexes the expected array by
  // it.
  ASSERT_EQ(reports.size(), std::size(expected));
  for (std::size_t i = 0; i < reports.size(); ++i) EXPECT_NEAR(reports[i].first, expected[i], 1e-9) << i;
  EXPECT_EQ(reports.back().second, "done");
  EXPECT_EQ(measured->faces, kFaces);
  EXPECT_EQ(measured->asd, kAsd);
  EXPECT_EQ(measured->render, kRender);
  EXPECT_EQ(measured->detect, kDetect);
  EXPECT_EQ(measured->edit, kEdit);
  ASSERT_EQ(measured->samples.size(), 5u);
  // Samples are joined in stage order, so index 2 belongs to the third stage.
  EXPECT_EQ(measured->samples[2].stage, "render");
}

// A failing stage does not fail the run. The driver leaves that section empty, prints one line
// with the reason and goes on to the next stage, so the render section still arrives after two
// failures before it.
TEST(Driver, FailedTrialsKeepTheirStagesOnDefaults) {
  const cal::StageTrials trials{failing<domain::calibration::InferenceCalibration>("no detector"),
                                failing<domain::calibration::InferenceCalibration>("no speaker model"),
                                succeeding(kRender, "render"), failing<domain::calibration::SlotCalibration>("no server"),
                                failing<domain::calibration::SlotCalibration>("no server")};
  // The capture has to be ended before the first ASSERT. An early return with it still on would
  // swallow the output of later tests, and a second capture would abort.
  testing::internal::CaptureStderr();
  const auto measured = cal::calibrate_device(cal::kRunBudget, [](double, CalibrationPhase) {}, [] { return false; },
                                              trials);
  const std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(measured.has_value());
  // Each operand is an optional, so this tests that none of the four holds a section, not what is
  // in them.
  EXPECT_FALSE(measured->faces || measured->asd || measured->detect || measured->edit);
  EXPECT_EQ(measured->render, kRender);
  EXPECT_EQ(measured->samples.size(), 1u);
  // The asd stage is printed as active_speaker here, while its samples use the name asd. Text and
  // newline are both matched, so each message has to be a line of its own.
  for (const char* line : {"calibrate: faces not measured, keeping defaults: ffmpeg error: no detector\n",
                           "calibrate: active_speaker not measured, keeping defaults: ffmpeg error: no speaker model\n",
                           "calibrate: detect not measured, keeping defaults: ffmpeg error: no server\n",
                           "calibrate: edit not measured, keeping defaults: ffmpeg error: no server\n"})
    EXPECT_NE(printed.find(line), std::string::npos) << line << printed;
}

// Covers the two places where the driver can learn of a cancel: a trial that comes back with an
// error while the cancel is set, and a trial that succeeds although the cancel was set during it.
// Neither gives a partial result.
TEST(Driver, ACancelEndsTheRunWithTheTrialsErrorOrTheCancelledError) {
  bool cancelled = false;
  auto trials = all_succeeding();
  trials.render = [&](const cal::StageBudget&, const cal::ProgressFn&, const cal::CancelFn&)
      -> error::Result<cal::TrialResult<domain::calibration::RenderCalibration>> {
    // Set before the failure is returned. With the cancel on, the driver hands back this trial's
    // own error and ends; without it the same failure would only put render on its defaults.
    cancelled = true;
    return error::fail(error::ffmpeg("killed"));
  };
  auto failed = cal::calibrate_device(cal::kRunBudget, [](double, CalibrationPhase) {}, [&] { return cancelled; }, trials);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(error::display(failed.error()), "ffmpeg error: killed");

  // The flag and the trials both start afresh, because render still holds the failing trial from
  // the first half.
  cancelled = false;
  trials = all_succeeding();
  trials.asd = [&](const cal::StageBudget& b, const cal::ProgressFn& p, const cal::CancelFn& c) {
    cancelled = true;  // noticed between the stages
    return succeeding(kAsd, "asd")(b, p, c);
  };
  // Here the asd trial returns a good result, so there is no trial error to pass on and the driver
  // answers with the general cancelled error. Its kind is the face detection one even though asd
  // was running.
  failed = cal::calibrate_device(cal::kRunBudget, [](double, CalibrationPhase) {}, [&] { return cancelled; }, trials);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(error::display(failed.error()), "face detection error: calibration cancelled");
}

// next_attempt takes the stored record and whether the run is forced, and gives the number of the
// run about to start. It continues the old count only when that record holds an error, has the
// current schema version and fingerprint, and the run is not forced; otherwise it gives 1.
TEST(AttemptCount, CountsRunsOnThisMachineTable) {
  domain::calibration::Calibration stored;
  stored.fingerprint = cal::calibration_fingerprint();
  stored.attempts = 1;
  domain::calibration::Calibration older = stored;
  // The version has to differ from the one a new record gets by default, or this case would be the
  // same as the plain stored one.
  older.schema_version = 2;
  domain::calibration::Calibration foreign = stored;
  foreign.fingerprint = "elsewhere";
  EXPECT_EQ(cal::next_attempt(std::nullopt, false), 1u);
  EXPECT_EQ(cal::next_attempt(stored, false), 1u);  // it measured: no failure to count
  stored.error = domain::calibration::Interrupted{};
  // The two variants were copied before the error was set, so they need it as well. Without it
  // they would give 1 for lack of a failure, and the version and fingerprint would go untested.
  older.error = foreign.error = stored.error;
  // One failure is stored, so this run is the second: 1 + 1 = 2. The three cases below differ from
  // it in one condition each and fall back to 1.
  EXPECT_EQ(cal::next_attempt(stored, false), 2u);
  EXPECT_EQ(cal::next_attempt(stored, true), 1u);
  EXPECT_EQ(cal::next_attempt(older, false), 1u);
  EXPECT_EQ(cal::next_attempt(foreign, false), 1u);
}

// A trial that waits until the test lets it go.
struct Gate {
  // Guards both flags, which are shared between the test's thread and the thread the trial runs
  // on.
  std::mutex mutex;
  // Serves both directions: the trial announces that it has entered and the test announces that it
  // may go on. Each side waits with a predicate, so a wake-up meant for the other side does no
  // harm.
  std::condition_variable changed;
  bool entered = false;
  bool open = false;

  // The returned trial sends no progress and gives its section without a sample. A run with one
  // held stage therefore ends with four samples, not five.
  template <class Section>
  cal::Trial<Section> hold(Section section) {
    return [this, section](const cal::StageBudget&, const cal::ProgressFn&, const cal::CancelFn&)
               -> error::Result<cal::TrialResult<Section>> {
      std::unique_lock lock(mutex);
      entered = true;
      changed.notify_all();
      // If the gate was opened before the trial got here, the predicate is already true and the
      // wait returns at once.
      changed.wait(lock, [&] { return open; });
      return cal::TrialResult<Section>{section, {}};
    };
  }
  // Gives up after 30 s and returns false, so a run that never reaches the held stage fails the
  // test instead of hanging it.
  bool wait_entered() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return entered; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      // Changed under the lock so that the trial cannot check the flag, find it false and go to
      // sleep after the notification has passed. The lock is dropped before notifying, so the
      // woken thread can take it right away.
      open = true;
    }
    changed.notify_all();
  }
};

// Gives each test an app on its own temporary folder and database. run_calibration returns while
// the stages are still going on, so tests either wait for the running flag to clear or hold a
// stage with a gate.
class Run : public test_support::DbTest {
 protected:
  // The base class goes first, since the folder and the database handed to the app come from it.
  // The locale is fixed because one test compares the full English text of an error event.
  void SetUp() override {
    DbTest::SetUp();
    app.data_dir = dir.path();
    app.db = db();
    i18n::set_current_locale(i18n::Locale::En);
  }
  // A run still going on when a test ends uses the app member and the database, so each test waits
  // here before they are taken down.
  void TearDown() override { EXPECT_TRUE(wait_until_finished()); }

  // The run's last step clears the flag, after its final event and the slot.
  bool wait_until_finished() {
    // A run that does not end within 60 s makes this return false and so fails the caller. The
    // steady clock keeps the limit right if the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (app::is_set(app.calibration.running)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // In the order sent, each payload with its keys in the order sent.
  std::vector<nlohmann::ordered_json> events() {
    std::vector<nlohmann::ordered_json> out;
    // Reads from position 0, so the list covers the whole test and grows from run to run. Tests
    // with several runs look at the last entry or compare sizes.
    for (const auto& e : platform::shell::events::since(app.events, 0)) {
      auto parsed = nlohmann::ordered_json::parse(e.data);
      // The stream can carry events under other names, so only calibration progress is kept, and
      // only its payload.
      if (parsed["event"] == "calibrate://progress") out.push_back(parsed["payload"]);
    }
    return out;
  }

  // The first value() unwraps the result of the read and the second the optional record. With no
  // record it throws, so tests that expect none read the raw setting instead.
  domain::calibration::Calibration stored() { return store::app_setting::device_calibration(db()).value().value(); }

  // A failed ASSERT returns from this helper only; the calling test goes on with its next line.
  // Starting and waiting are asserted separately, so a refused start is not mistaken for a slow
  // run.
  void run_to_end(bool force, cal::StageTrials trials = all_succeeding()) {
    ASSERT_TRUE(cal::run_calibration(app, db(), force, std::move(trials)).has_value());
    ASSERT_TRUE(wait_until_finished());
  }

  app::App app;
};

// Holds the last stage so that the state in the middle of a run can be looked at. At that point
// four stages have been measured, yet the stored record must show nothing of them.
TEST_F(Run, FirstRunStoresAPlaceholderThenTheRecordAndInstallsIt) {
  Gate gate;
  auto trials = all_succeeding();
  trials.edit = gate.hold(kEdit);
  ASSERT_TRUE(cal::run_calibration(app, db(), false, trials).has_value());
  // Without this wait the reads below could come before or after the stages at random.
  ASSERT_TRUE(gate.wait_entered());

  const auto placeholder = stored();
  // The record written at the start already says Interrupted. If the process died now, no further
  // write would be needed for the next start to see a failed attempt.
  EXPECT_EQ(placeholder.error, domain::calibration::CalibrationError(domain::calibration::Interrupted{}));
  EXPECT_EQ(placeholder.attempts, 1u);
  // The faces stage has finished by now, so an empty section shows that results are not stored
  // stage by stage.
  EXPECT_FALSE(placeholder.faces.has_value());
  EXPECT_EQ(placeholder.fingerprint, cal::calibration_fingerprint());
  EXPECT_TRUE(config::cancel::is_current("calibrate"));
  // A second start while this one runs changes nothing, forced or not.
  const auto text = store::app_setting::get(db(), store::app_setting::kDeviceCalibration).value();
  // Both calls report success although nothing is started. Comparing the raw stored text before
  // and after catches a change in any field, including the attempt count, which a restart would
  // touch.
  EXPECT_TRUE(cal::run_calibration(app, db(), false, all_succeeding()).has_value());
  EXPECT_TRUE(cal::run_calibration(app, db(), true, all_succeeding()).has_value());
  EXPECT_EQ(store::app_setting::get(db(), store::app_setting::kDeviceCalibration).value(), text);

  gate.release();
  ASSERT_TRUE(wait_until_finished());
  // The running flag clears after the slot is given up, so once the wait returns the slot has to
  // be empty.
  EXPECT_FALSE(config::cancel::current().has_value());
  const auto record = stored();
  EXPECT_FALSE(record.error.has_value());
  EXPECT_EQ(record.attempts, 0u);  // a run that measured is no failed attempt
  EXPECT_EQ(record.faces, kFaces);
  EXPECT_EQ(record.edit, kEdit);
  EXPECT_EQ(record.samples.size(), 4u);
  // The results must also be in force in this process, without the record being read again from
  // the database.
  EXPECT_EQ(cal::asd_calibration(), kAsd);
  EXPECT_EQ(cal::detect_calibration(), kDetect);

  const auto sent = events();
  ASSERT_GE(sent.size(), 3u);
  double last = 0;
  // Leaves out the last event, which is the final one. The fractions may repeat where one stage
  // ends and the next begins, but they must not go back.
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    EXPECT_EQ(sent[i]["status"], "running") << sent[i].dump();
    EXPECT_GE(sent[i]["fraction"].get<double>(), last) << sent[i].dump();
    last = sent[i]["fraction"].get<double>();
  }
  // The driver's own closing report is still sent as running; only after it comes the completed
  // event. Comparing the dumped text also pins the key order: status, phase, fraction, error.
  EXPECT_EQ(sent[sent.size() - 2].dump(), R"({"status":"running","phase":"done","fraction":1.0,"error":null})");
  EXPECT_EQ(sent.back().dump(), R"({"status":"completed","phase":"done","fraction":1.0,"error":null})");
}

// Follows the attempt count through a chain of runs on one database: measured 0, nothing 1,
// nothing 2, measured 0, nothing 1, forced nothing 1. Each run depends on the record the one
// before it left, so the order of the calls matters.
TEST_F(Run, ARunThatMeasuredNothingFailsAndOnlyFailuresCountAsAttempts) {
  const cal::StageTrials nothing{failing<domain::calibration::InferenceCalibration>("x"), failing<domain::calibration::InferenceCalibration>("x"),
                                 failing<domain::calibration::RenderCalibration>("x"), failing<domain::calibration::SlotCalibration>("x"),
                                 failing<domain::calibration::SlotCalibration>("x")};
  // The stored form keeps the message key, not the translated text; the sentence appears only in
  // the event. The false is the support flag that the event carries as well.
  const domain::calibration::CalibrationError nothing_measured =
      error::StoredRepr{error::UserMessage{i18n::msg("error.calibration.nothingMeasured"), false}};
  // Puts a good record in place, so that the failures that follow have an earlier measurement to
  // preserve.
  run_to_end(false);
  EXPECT_EQ(stored().attempts, 0u);
  EXPECT_FALSE(cal::calibration_status(db()).value().needed);

  run_to_end(false, nothing);
  auto failed = stored();
  EXPECT_EQ(failed.error, nothing_measured);
  // The record before held no error, so the count begins at 1 here, not at the stored 0 plus a
  // history.
  EXPECT_EQ(failed.attempts, 1u);
  EXPECT_EQ(failed.faces, kFaces);  // the earlier measurement stays in force
  // The two raw strings are joined by the compiler into one JSON text. A failed run ends at
  // fraction 1.0 too, so a listener has to tell success from failure by the status.
  EXPECT_EQ(events().back().dump(),
            R"({"status":"failed","phase":"failed","fraction":1.0,"error":{"message":"The performance check couldn't )"
            R"(measure anything on this computer, so Brolvek is using its standard settings.","support":false}})");
  EXPECT_TRUE(cal::calibration_status(db()).value().needed);
  run_to_end(false, nothing);
  EXPECT_EQ(stored().attempts, 2u);
  EXPECT_FALSE(cal::calibration_status(db()).value().needed);  // two failures in a row: not offered again

  run_to_end(false);  // a run that measures starts the count afresh
  EXPECT_EQ(stored().attempts, 0u);
  EXPECT_FALSE(stored().error.has_value());
  run_to_end(false, nothing);
  // The run that measured reset the count, so this is 1 and not 3, although it is the third
  // failure in this test.
  EXPECT_EQ(stored().attempts, 1u);
  run_to_end(true, nothing);
  EXPECT_EQ(stored().attempts, 1u);  // a forced run counts from one

  // A first run on this machine that measures nothing stores no stages.
  ASSERT_TRUE(store::app_setting::remove(db(), store::app_setting::kDeviceCalibration));
  // With the setting removed there are no earlier sections to carry over, so the failed record is
  // stored with its stages empty and the summary says so.
  run_to_end(false, nothing);
  EXPECT_EQ(stored().error, nothing_measured);
  EXPECT_FALSE(stored().faces.has_value());
  EXPECT_EQ(cal::summary_text(stored()), "no stage could be measured");
}

// A start is refused when the one operation slot belongs to another key. This checks both the
// error and that the refusal leaves no trace.
TEST_F(Run, AnotherOperationInTheSlotMakesItBusy) {
  ASSERT_TRUE(config::cancel::begin("job-1"));
  auto refused = cal::run_calibration(app, db(), false, all_succeeding());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, error::ErrorKind::Busy);
  EXPECT_EQ(refused.error().msg.key, "error.busy.anotherJob");
  // If the refused start left the flag set, each later start would be taken for a second one
  // beside a running check and would silently do nothing.
  EXPECT_FALSE(app::is_set(app.calibration.running));
  // The placeholder must not be written before the slot is taken, or a refused start would look
  // like an interrupted attempt.
  EXPECT_FALSE(store::app_setting::get(db(), store::app_setting::kDeviceCalibration).value().has_value());
  // Clears the slot only if it still belongs to this key. The run that follows proves that the
  // refusal did not block later starts.
  config::cancel::clear_if_current("job-1");
  run_to_end(false);
  EXPECT_FALSE(stored().error.has_value());
}

// A check started as a cancelled run, or a cancelled check, writes its end
// waits for it and then runs.
TEST_F(Run, AStartAsAnotherOperationEndsWaitsForIt) {
  // Pairs the slot's key with the flag the ending operation holds. A job holds the slot alone,
  // hence the null pointer; an ending check holds its running flag too, so the new start has to
  // wait for both.
  const std::pair<std::string, const app::RunningFlag*> holders[] = {{"job-1", nullptr},
                                                                     {"calibrate", &app.calibration.running}};
  for (const auto& [key, flag] : holders) {
    SCOPED_TRACE(key);
    // The second round finds the first round's events still in the list, whose last entry is
    // already completed. Only a larger size shows that this round really started a run.
    const auto before = events().size();
    auto started = test_support::start_as_an_operation_ends(
        key, flag, [&] { return cal::run_calibration(app, db(), true, all_succeeding()); });
    ASSERT_TRUE(started.has_value()) << error::display(started.error());
    ASSERT_TRUE(wait_until_finished());
    ASSERT_GT(events().size(), before) << "no run was started";
    EXPECT_EQ(events().back()["status"], "completed");
  }
}

// One stage succeeds with new values and a later one is cancelled. The point is that the new faces
// result is dropped, not mixed into the earlier record.
TEST_F(Run, ACancelledRunRecordsItsFailureAndKeepsWhatWasMeasuredBefore) {
  run_to_end(false);
  const auto before = stored();
  auto trials = all_succeeding();
  // Differs from kFaces in both provider and workers, so a value leaking out of the cancelled run
  // would show in the comparisons below.
  trials.faces = succeeding(domain::calibration::InferenceCalibration{InferenceProvider::Gpu, 6}, "faces");
  trials.render = [](const cal::StageBudget&, const cal::ProgressFn&, const cal::CancelFn&)
      -> error::Result<cal::TrialResult<domain::calibration::RenderCalibration>> {
    // Cancels by the slot's key, which is how a cancel reaches the run from outside, and then
    // fails as a real trial would on noticing it.
    config::cancel::cancel("calibrate");
    return error::fail(cal::cancelled_error());
  };
  run_to_end(false, trials);

  const auto after = stored();
  ASSERT_TRUE(after.error.has_value());
  // The error is a stored message, not Interrupted: the run did come to an end and could write
  // down why.
  ASSERT_TRUE(std::holds_alternative<error::StoredRepr>(*after.error));
  EXPECT_EQ(after.attempts, 1u);  // the run before it measured
  // Nothing of the cancelled run; the earlier measurement stays in force.
  EXPECT_EQ(after.faces, kFaces);
  EXPECT_EQ(after.render, kRender);
  // The time has to stay that of the earlier measurement, since the sections in the record are
  // from then.
  EXPECT_EQ(after.measured_at, before.measured_at);
  EXPECT_EQ(cal::faces_calibration(), kFaces);
  const auto last = events().back();
  EXPECT_EQ(last["status"], "failed");
  EXPECT_EQ(last["phase"], "failed");
  EXPECT_EQ(last["fraction"], 1.0);
  EXPECT_TRUE(last["error"]["message"].is_string());
  EXPECT_FALSE(last["error"]["message"].get<std::string>().empty());
  const auto status = cal::calibration_status(db()).value();
  EXPECT_TRUE(status.needed);  // one failure: offered once more
  // A status covers all five stages even though the last run failed.
  EXPECT_EQ(status.stages.size(), 5u);
}

// Holds the first stage of a second run and then plays the next program start within the same
// process, while the stored record is still the placeholder.
TEST_F(Run, ARunThatNeverFinishesLeavesTheEarlierRecordInForceAtTheNextStart) {
  run_to_end(false);
  Gate gate;
  auto trials = all_succeeding();
  trials.faces = gate.hold(domain::calibration::InferenceCalibration{InferenceProvider::Gpu, 6});
  ASSERT_TRUE(cal::run_calibration(app, db(), false, trials).has_value());
  ASSERT_TRUE(gate.wait_entered());

  // What a crash now would leave: the placeholder, with the earlier sections.
  const auto placeholder = stored();
  EXPECT_EQ(placeholder.error, domain::calibration::CalibrationError(domain::calibration::Interrupted{}));
  EXPECT_EQ(placeholder.attempts, 1u);
  // Unlike on a first run, the placeholder takes over the sections of the record before it, so an
  // interrupted run does not cost the user the earlier measurement.
  EXPECT_EQ(placeholder.render, kRender);
  // Empties what is in force, as in a new process. Otherwise the getters below would still give
  // the values the first run installed and would prove nothing about the restore.
  cal::set_active_calibration(domain::calibration::Calibration{});
  cal::restore_stored(db(), [](std::string_view) {});
  EXPECT_EQ(cal::render_calibration(), kRender);
  EXPECT_EQ(cal::faces_calibration(), kFaces);
  const auto status = cal::calibration_status(db()).value();
  // The placeholder counts as one failure, so the check is offered again.
  EXPECT_TRUE(status.needed);
  ASSERT_TRUE(status.error.has_value());

  gate.release();
}

// The exit cannot be undone in a process: each case runs in a child of its own.
TEST_F(Run, AnExitDuringARunPutsTheEarlierRecordBackAndSendsNoFinalEvent) {
  // In this style the child starts the test program anew and runs the test up to the statement,
  // which avoids forking a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The faces stage announces the process's shutdown and then fails as cancelled, so the exit
  // arrives after the placeholder has been stored and before any stage has a result.
  const auto exit_during_faces = [] {
    auto trials = all_succeeding();
    trials.faces = [](const cal::StageBudget&, const cal::ProgressFn&, const cal::CancelFn&)
        -> error::Result<cal::TrialResult<domain::calibration::InferenceCalibration>> {
      config::process::shutdown();
      return error::fail(cal::cancelled_error());
    };
    return trials;
  };
  // Counts the events whose status is not running, that is, those that end a run.
  const auto finals = [&] {
    std::size_t n = 0;
    for (const auto& e : events())
      if (e["status"] != "running") ++n;
    return n;
  };
  // With an earlier record, the exit has to put the same text back and leave the number of final
  // events as it was after the first run. Failed expectations in the child do not reach the
  // parent, so the outcome travels in the exit code.
  EXPECT_EXIT(
      {
        run_to_end(false);
        const auto before = store::app_setting::get(db(), store::app_setting::kDeviceCalibration).value();
        const auto sent = finals();
        run_to_end(false, exit_during_faces());
        const bool kept = store::app_setting::get(db(), store::app_setting::kDeviceCalibration).value() == before;
        std::exit(kept && finals() == sent ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // With no record before the run there is nothing to put back, so the placeholder has to be
  // removed altogether, and no final event may have been sent.
  EXPECT_EXIT(
      {
        run_to_end(false, exit_during_faces());
        const bool removed = !store::app_setting::get(db(), store::app_setting::kDeviceCalibration).value();
        std::exit(removed && finals() == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
