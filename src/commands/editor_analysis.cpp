/*
 * Starts and runs the shot, face and active-speaker analyses of one video around the segments a
 * caller sends. The command checks its arguments, claims the running flag and the operation slot,
 * and works out the proxy and the time ranges before it hands everything to a detached thread.
 * That thread runs the stages in order, stops at the first failure, reports the end and only then
 * gives the claims back. Until the thread has started, a scope guard owns the claims, so an early
 * return releases them. Progress goes out as events, thinned to changes of the whole percent.
 */
#include "commands/editor_analysis.hpp"

#include <fmt/core.h>

#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "commands/args.hpp"
#include "commands/storage.hpp"
#include "config/artifacts.hpp"
#include "config/cancel.hpp"
#include "config/operation.hpp"
#include "error/try.hpp"
#include "i18n/i18n.hpp"
#include "pipeline/active_speaker/stage.hpp"
#include "pipeline/context.hpp"
#include "pipeline/faces/stage.hpp"
#include "pipeline/peaks.hpp"
#include "pipeline/shots.hpp"
#include "pipeline/source.hpp"
#include "pipeline/analysis_ranges.hpp"
#include "store/video.hpp"

namespace commands::pipeline {

namespace fs = std::filesystem;

namespace {

// Both values are milliseconds and go to pad_and_merge_ranges together with the video's bound.
constexpr std::int64_t kPadMs = 1000;
constexpr std::int64_t kMergeGapMs = 500;

// Truncated towards zero; negative values and NaN give 0, values too large the largest.
std::uint64_t whole_percent(double fraction) {
  const double percent = 100.0 * fraction;
  // Written as a negated comparison so that NaN, which compares false with everything, ends here
  // too.
  if (!(percent > 0.0)) return 0;
  // The limit is 2^64, the first double the integer type cannot hold; casting it or more would be
  // undefined. Below it the cast cuts: 0.429 gives 42.
  if (percent >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(percent);
}

// The video's duration: from its peaks summary, else as the library knows it
// (a video whose run made no summary); 0 (no bound) when neither tells. Sampling
// past the end would leave the faces stage short of the frames it asked for.
error::Result<std::int64_t> analysis_bound(db::Db& db, std::string_view video_id) {
  const auto path = config::artifacts::video_artifact_path(video_id, config::artifacts::ArtifactKind::PeaksSummary);
  // A summary that fails to read ends the run with its error; only an absent one falls through to
  // the library's duration.
  BROLVEK_TRY(summary, config::artifacts::read_peaks_summary(path));
  if (*summary) return static_cast<std::int64_t>((*summary)->duration_ms);
  BROLVEK_TRY(source, store::video::source_info(db, video_id));
  const double secs = source->duration_secs.value_or(0.0);
  // The upper limit keeps the product far inside 64 bits, and NaN fails the comparisons and gives
  // 0. 12.5 seconds give 12500.
  return secs > 0.0 && secs < 1e12 ? static_cast<std::int64_t>(secs * 1000.0) : 0;
}

// Runs one stage with its own reporter; the failure, if any.
error::Result<void> run_stage(const EditorAnalysisRun& run, std::string_view stage, const EditorAnalysisStep& step,
                              const fs::path& speech_audio) {
  report_editor_analysis(*run.app, run.video_id, stage, 0.0, "running", std::nullopt);
  // Shared, because std::function needs a callable it can copy and the reporter's atomic cannot be
  // copied. Copies of the callback thus compare against one last percent.
  auto reporter = std::make_shared<StageReporter>();
  reporter->app = run.app;
  reporter->video_id = run.video_id;
  reporter->stage = std::string(stage);
  const std::function<void(double)> progress = [reporter](double x) { editor_analysis_progress(*reporter, x); };
  return step(run.video_id, run.proxy, speech_audio, run.ranges, progress);
}

// Translated when the failure is reported, in the locale of that moment; the event carries
// finished text, not a message key.
std::string translated(const error::AppError& e) {
  return i18n::translate(error::user_message(e).msg, i18n::current_locale());
}

// Undoes the claims of a run that ends before its thread.
struct EarlyExit {
  const app::RunningFlag& flag;
  std::string key;
  // Set to false once the claims have gone to the thread or have been released by hand.
  bool armed = true;
  ~EarlyExit() {
    if (!armed) return;
    config::cancel::clear_if_current(key);
    app::clear(flag);
  }
};

// Reads the arguments before anything is claimed, so a malformed call leaves nothing to undo. The
// null reply means only that the run was accepted; its outcome comes by event.
app::Reply run_editor_analysis_command(app::App& app, const app::Call& call) {
  auto db = args::database(app, call);
  if (!db) return db.error();
  auto video_id = app::required(call, "videoId", app::args::text);
  if (!video_id) return video_id.error();
  auto segments = app::required(call, "segments", args::record<std::vector<TimeRange>>);
  if (!segments) return segments.error();
  auto started = run_editor_analysis(app, **db, *video_id, *segments, product_editor_analysis_steps());
  if (!started) return app::reply_error(started.error());
  return app::reply_ok(nlohmann::json(nullptr));
}

}  // namespace

nlohmann::ordered_json to_json(const EditorAnalysisProgress& progress) {
  nlohmann::ordered_json out;
  out["video_id"] = progress.video_id;
  out["stage"] = progress.stage;
  out["fraction"] = progress.fraction;
  out["status"] = progress.status;
  // The key is present even without an error, with null as its value.
  out["error"] = progress.error ? nlohmann::ordered_json(*progress.error) : nlohmann::ordered_json(nullptr);
  return out;
}

// Binds the stages to the real analyses; run_editor_analysis takes the set as a parameter, so
// others can be passed. The leading `::` is needed because plain `pipeline` here would mean
// commands::pipeline. What the shot and face analyses return is dropped, as later stages get only
// the id, paths and ranges.
EditorAnalysisSteps product_editor_analysis_steps() {
  EditorAnalysisSteps steps;
  steps.shots = [](std::string_view id, const fs::path& proxy, const fs::path&, const std::vector<TimeRange>& ranges,
                   const std::function<void(double)>& progress) -> error::Result<void> {
    BROLVEK_TRY(done, ::pipeline::shots::ensure_shots(id, proxy, ranges, progress));
    return {};
  };
  steps.faces = [](std::string_view id, const fs::path& proxy, const fs::path&, const std::vector<TimeRange>& ranges,
                   const std::function<void(double)>& progress) -> error::Result<void> {
    BROLVEK_TRY(done, ::pipeline::faces::ensure_faces(id, proxy, ranges, progress));
    return {};
  };
  steps.active_speaker = [](std::string_view id, const fs::path& proxy, const fs::path& audio,
                            const std::vector<TimeRange>& ranges,
                            const std::function<void(double)>& progress) -> error::Result<void> {
    BROLVEK_TRY_VOID(::pipeline::active_speaker::ensure_active_speaker(id, proxy, audio, ranges, progress));
    return {};
  };
  return steps;
}

void emit_editor_analysis_progress(app::App& app, const EditorAnalysisProgress& payload) {
  app::emit(app, kEditorAnalysisEvent, to_json(payload));
}

void report_editor_analysis(app::App& app, std::string_view video_id, std::string_view stage, double fraction,
                            std::string_view status, std::optional<std::string> error) {
  emit_editor_analysis_progress(
      app, EditorAnalysisProgress{std::string(video_id), std::string(stage), fraction, std::string(status),
                                  std::move(error)});
}

void editor_analysis_progress(StageReporter& reporter, double fraction) {
  const std::uint64_t percent = whole_percent(fraction);
  // Compare and store are one atomic step, so calls from several threads with the same percent
  // send one event. 0.421 and 0.429 both count as 42, and the second is dropped.
  if (reporter.last_percent.exchange(percent) == percent) return;
  report_editor_analysis(*reporter.app, reporter.video_id, reporter.stage, fraction, "running", std::nullopt);
}

// An error from here means no thread was started and no claim is left behind.
error::Result<void> run_editor_analysis(app::App& app, db::Db& db, std::string_view video_id,
                                        const std::vector<TimeRange>& segments, EditorAnalysisSteps steps) {
  // The id becomes part of artifact and cache paths: one plain name only.
  if (!config::artifacts::is_valid_id(video_id)) {
    return error::fail(error::not_found(fmt::format("video not found: {}", video_id)));
  }
  const auto& flag = app.editor_analysis.running;
  const auto key = config::operation::editor_analysis_key(video_id);
  // Both busy answers return before the guard exists: the claim then belongs to another run, and
  // undoing it would break that one.
  const auto begun = app::begin_operation(flag, key);
  if (begun == config::cancel::Begun::KindBusy) return error::fail(error::busy(i18n::msg("error.busy.faceAnalysis")));
  if (begun == config::cancel::Begun::SlotBusy) return error::fail(error::busy(i18n::msg("error.busy.anotherJob")));
  EarlyExit exit{flag, key};
  const auto dirs = ::pipeline::context::cache_dirs(app.data_dir);
  BROLVEK_TRY(proxy, ::pipeline::source::resolve_proxy_path(db, video_id, dirs.proxies));
  BROLVEK_TRY(bound, analysis_bound(db, video_id));
  auto ranges = ::pipeline::analysis_ranges::pad_and_merge_ranges(segments, kPadMs, kMergeGapMs, *bound);
  if (ranges.empty()) {
    // Slot and flag go back before the answer, so the page may start again at once.
    exit.armed = false;
    // The guard is disarmed first. Otherwise it would clear the claims again on return, when a new
    // run may already hold them.
    config::cancel::clear_if_current(exit.key);
    app::clear(flag);
    // With nothing to analyse the caller still gets the event that ends a run, under the last
    // stage's name.
    report_editor_analysis(app, video_id, "active_speaker", 1.0, "completed", std::nullopt);
    return {};
  }
  // The key is copied, not moved, because the guard still needs it if the thread cannot start.
  EditorAnalysisRun run{&app,         std::string(video_id), std::move(*proxy), dirs.audio, std::move(ranges),
                        exit.key,     flag,                  std::move(steps)};
  try {
    // std::thread throws when the system has no thread to give; the guard is still armed then and
    // releases slot and flag.
    std::thread(editor_analysis_thread, std::move(run)).detach();
  } catch (const std::system_error& e) {
    return error::fail(error::internal(fmt::format("could not start the editor analysis thread: {}", e.what())));
  }
  exit.armed = false;
  return {};
}

// Takes the run by value, so the stage pointers below stay valid until the thread ends.
void editor_analysis_thread(EditorAnalysisRun run) {
  const fs::path speech_audio = run.speech_audio_dir / fmt::format("{}.audio.wav", run.video_id);
  const std::pair<std::string_view, const EditorAnalysisStep*> stages[] = {
      {"shots", &run.steps.shots}, {"faces", &run.steps.faces}, {"active_speaker", &run.steps.active_speaker}};
  std::optional<std::pair<std::string_view, error::AppError>> failure;
  for (const auto& [name, step] : stages) {
    auto done = run_stage(run, name, *step, speech_audio);
    if (!done) {
      // Later stages build on earlier ones, so the first failure ends the loop; its stage name is
      // kept for the event.
      failure.emplace(name, std::move(done.error()));
      break;
    }
  }
  // The end is sent while the slot is held and marked ending: a start the
  // page asks for on that event waits for the slot instead of being refused.
  config::cancel::mark_ending(run.operation_key);
  // A deleted video's analyses would be files nothing can ever remove.
  if (run.app->db) commands::storage::drop_if_video_gone(run.app->data_dir, *run.app->db, run.video_id);
  // A failure during shutdown sends no event, since stopping the program can itself make a stage
  // fail.
  if (!failure) {
    report_editor_analysis(*run.app, run.video_id, "active_speaker", 1.0, "completed", std::nullopt);
  } else if (!config::cancel::is_shutting_down()) {
    report_editor_analysis(*run.app, run.video_id, failure->first, 0.0, "failed", translated(failure->second));
  }
  // Last, after the clean-up and the final event: slot first, then flag, in the same order as the
  // guard.
  config::cancel::clear_if_current(run.operation_key);
  app::clear(run.running);
}

void register_editor_analysis(app::Registry& registry) {
  // Synchronous is enough, as the stages run on their own thread and the command returns once it
  // has started.
  app::register_command(registry, "run_editor_analysis", app::Arm::Sync, run_editor_analysis_command);
}

}  // namespace commands::pipeline
