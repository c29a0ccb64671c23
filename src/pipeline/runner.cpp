#include "pipeline/runner.hpp"

#include <fmt/core.h>

#include <exception>
#include <span>

#include "config/artifacts.hpp"
#include "config/cancel.hpp"
#include "pipeline/dispatch.hpp"
#include "pipeline/progress.hpp"
#include "platform/notify/notify.hpp"
#include "store/job.hpp"
#include "store/stage_timing.hpp"

namespace pipeline::runner {

namespace {

using config::artifacts::ArtifactKind;
using progress::PipelineProgress;

void log_failure(std::string_view what, const error::AppError& e) {
  fmt::print(stderr, "pipeline: {}: {}\n", what, error::display(e));
}

void log_if_failed(std::string_view what, const error::Result<void>& done) {
  if (!done) log_failure(what, done.error());
}

struct StagePointers {
  std::string_view stage;
  std::span<const ArtifactKind> kinds;
};

constexpr ArtifactKind kTranscript[] = {ArtifactKind::Transcript};
constexpr ArtifactKind kShots[] = {ArtifactKind::Shots};
constexpr ArtifactKind kFaces[] = {ArtifactKind::Faces};
constexpr ArtifactKind kActiveSpeaker[] = {ArtifactKind::ActiveSpeaker};
constexpr ArtifactKind kDiarize[] = {ArtifactKind::Diarize};
constexpr ArtifactKind kPeaks[] = {ArtifactKind::Peaks, ArtifactKind::PeaksSummary};
constexpr ArtifactKind kCandidates[] = {ArtifactKind::Candidates};
constexpr ArtifactKind kEditPlan[] = {ArtifactKind::EditPlan};

// The files whose paths a stage records in the job's artifact map.
constexpr StagePointers kPointers[] = {
    {"transcribe", kTranscript}, {"shots", kShots},   {"faces", kFaces},           {"active_speaker", kActiveSpeaker},
    {"diarize", kDiarize},       {"peaks", kPeaks},   {"detect", kCandidates},     {"edit", kEditPlan},
};

double fraction(std::size_t index, std::size_t total) {
  return static_cast<double>(index) / static_cast<double>(total);
}

void send(context::JobRunContext& ctx, const StageDef& stage, std::size_t index, double job_progress,
          std::string_view status, std::optional<std::string> error = std::nullopt) {
  // Never below what the stage's own reports reached.
  progress::emit_pipeline_progress(
      *ctx.app, PipelineProgress{ctx.job_id, std::string(stage.id), std::string(stage.label), index, ctx.stages.size(),
                                 progress::keep_rising(ctx.sent.get(), job_progress), std::string(status),
                                 std::move(error)});
}

// A stage that throws (a library escaping its module) fails the job instead
// of taking the whole application down with its thread.
error::Result<bool> run_guarded(const StageExecutor& run_stage, context::JobRunContext& ctx, std::size_t index,
                                const StageDef& stage) {
  try {
    return run_stage(ctx, index, stage);
  } catch (const std::exception& e) {
    return error::fail(error::internal(fmt::format("stage {} failed: {}", stage.id, e.what())));
  } catch (...) {
    return error::fail(error::internal(fmt::format("stage {} failed", stage.id)));
  }
}

void finish_completed(context::JobRunContext& ctx, const RunnerHooks& hooks) {
  db::Db& db = *ctx.db;
  log_if_failed("failed to mark completed", store::job::mark_completed(db, ctx.job_id));
  const auto n = ctx.stages.size();
  const std::string last = n == 0 ? std::string() : std::string(ctx.stages.back().id);
  progress::emit_pipeline_progress(*ctx.app, PipelineProgress{ctx.job_id, last, "Done",
                                                              n, n, 1.0, std::string(progress::kCompleted),
                                                              std::nullopt});
  notify::notify_job_finished(hooks.notify, db, ctx.video_id, ctx.job_id, ctx.kind, notify::JobOutcome{});
}

// The interface leaves its spinner on a final event only; a cancelled job
// gets one too, at the place where it stopped.
void finish_cancelled(context::JobRunContext& ctx, const StageLoop& loop) {
  log_if_failed("failed to mark cancelled", store::job::mark_cancelled(*ctx.db, ctx.job_id));
  if (ctx.stages.empty()) return;
  const auto index = std::min(loop.current_index, ctx.stages.size() - 1);
  send(ctx, ctx.stages[index], index, loop.progress, progress::kCancelled);
}

void finish_failed(context::JobRunContext& ctx, StageLoop& loop, const RunnerHooks& hooks, const error::AppError& e) {
  db::Db& db = *ctx.db;
  const error::UserMessage message = error::user_message(e);
  log_if_failed("failed to mark failed", store::job::mark_failed(db, ctx.job_id, error::to_json(message)));
  const auto index = loop.current_index;
  const StageDef& stage = ctx.stages[index];
  if (auto started = std::exchange(loop.started_text, std::nullopt)) {
    log_if_failed("failed to record failed stage timing",
                  store::stage_timing::upsert(db, ctx.job_id, stage.id, store::stage_timing::outcome::FAILED,
                                              elapsed_ms(loop.started), *started, timestamp_now()));
  }
  send(ctx, stage, index, fraction(index, ctx.stages.size()), progress::kFailed,
       i18n::translate(message.msg, i18n::current_locale()));
  notify::notify_job_finished(hooks.notify, db, ctx.video_id, ctx.job_id, ctx.kind,
                              notify::JobOutcome{notify::Failure{std::string(stage.id), message}});
}

}  // namespace

RunnerHooks product_hooks() {
  return RunnerHooks{dispatch::run_stage,
                     [](const std::string& title, const std::string& body) { platform::notify::show(title, body); }};
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

void record_stage_event(context::JobRunContext& ctx, StageLoop& loop, std::size_t index, StageEdge edge) {
  db::Db& db = *ctx.db;
  const StageDef& stage = ctx.stages[index];
  const auto n = ctx.stages.size();
  if (edge == StageEdge::Start) {
    loop.current_index = index;
    loop.skipped = false;
    loop.started = std::chrono::steady_clock::now();
    loop.started_text = timestamp_now();
    loop.progress = fraction(index, n);
    log_if_failed("failed to persist progress", store::job::mark_running(db, ctx.job_id, stage.id, loop.progress));
    send(ctx, stage, index, loop.progress, progress::kRunning);
    return;
  }
  if (auto started = std::exchange(loop.started_text, std::nullopt)) {
    const auto status = loop.skipped ? store::stage_timing::outcome::SKIPPED : store::stage_timing::outcome::COMPLETED;
    log_if_failed("failed to record stage timing",
                  store::stage_timing::upsert(db, ctx.job_id, stage.id, status, elapsed_ms(loop.started), *started,
                                              timestamp_now()));
  }
  loop.progress = fraction(index + 1, n);
  log_if_failed("failed to persist progress", store::job::set_progress(db, ctx.job_id, stage.id, loop.progress));
  send(ctx, stage, index, loop.progress, progress::kRunning);
}

void record_artifact_pointers(context::JobRunContext& ctx, std::string_view stage_id) {
  for (const auto& entry : kPointers) {
    if (entry.stage != stage_id) continue;
    for (const auto kind : entry.kinds) {
      const bool per_job = config::artifacts::is_job_kind(kind);
      const bool exists = per_job ? config::artifacts::job_artifact_exists(ctx.video_id, ctx.job_id, kind)
                                  : config::artifacts::artifact_exists(ctx.video_id, kind);
      if (!exists) continue;
      const auto path = per_job ? config::artifacts::job_artifact_relative(ctx.video_id, ctx.job_id, kind)
                                : config::artifacts::video_artifact_relative(ctx.video_id, kind);
      const auto key = config::artifacts::map_key(kind);
      auto recorded = store::job::record_artifact(*ctx.db, ctx.job_id, key, path);
      if (!recorded) log_failure(fmt::format("failed to record {} artifact pointer", key), recorded.error());
    }
  }
}

error::Result<void> run_stages(context::JobRunContext& ctx, StageLoop& loop, const StageExecutor& run_stage) {
  for (std::size_t i = ctx.start_index; i < ctx.stages.size(); ++i) {
    if (config::cancel::is_cancelled()) return {};  // shutting down, or this job was cancelled
    record_stage_event(ctx, loop, i, StageEdge::Start);
    auto ran = run_guarded(run_stage, ctx, i, ctx.stages[i]);
    if (!ran) return error::fail(std::move(ran.error()));
    loop.skipped = *ran;
    record_artifact_pointers(ctx, ctx.stages[i].id);
    record_stage_event(ctx, loop, i, StageEdge::End);
  }
  return {};
}

void run_job_thread(context::JobRunContext ctx, const RunnerHooks& hooks) {
  if (!ctx.db && !ctx.app->db) {
    // Start-up opens the database before any command runs; without it
    // nothing can be recorded, so only the slot is given back.
    fmt::print(stderr, "pipeline: job {} started without a database\n", ctx.job_id);
    config::cancel::clear_if_current(ctx.job_id);
    return;
  }
  context::complete_context(ctx, ctx.db ? *ctx.db : *ctx.app->db);

  StageLoop loop;
  loop.current_index = ctx.start_index;
  auto outcome = run_stages(ctx, loop, hooks.run_stage);
  clients::llm::release(ctx.llm_slot);

  // Read while the slot is still this job's: once free, another operation
  // may claim it and clear the flag.
  const bool cancelled = config::cancel::is_cancelled();
  if (config::cancel::is_shutting_down()) {
    // The row stays "running"; the next start-up marks it paused.
  } else if (cancelled) {
    finish_cancelled(ctx, loop);
  } else if (outcome) {
    finish_completed(ctx, hooks);
  } else {
    finish_failed(ctx, loop, hooks, outcome.error());
  }
  config::cancel::clear_if_current(ctx.job_id);
}

}  // namespace pipeline::runner
