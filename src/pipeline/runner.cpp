#include "pipeline/runner.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <span>
#include <thread>

#include "config/artifacts.hpp"
#include "config/cancel.hpp"
#include "pipeline/dispatch.hpp"
#include "pipeline/progress.hpp"
#include "pipeline/schedule.hpp"
#include "pipeline/selection_arms.hpp"
#include "pipeline/transcribe/transcribe.hpp"
#include "platform/notify/notify.hpp"
#include "platform/thread_priority.hpp"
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

// What a clip run's result says beside its clips: they were chosen from the
// video's transcript, so what that transcript tells the user goes with them.
std::optional<std::string> result_notice(context::JobRunContext& ctx) {
  if (ctx.kind == store::job::JobKind::Transcribe) return std::nullopt;
  auto notice = transcribe::transcript_notice(ctx.video_id);
  log_if_failed("failed to record the run's notice", store::job::set_notice(*ctx.db, ctx.job_id, notice));
  return notice;
}

void finish_completed(context::JobRunContext& ctx, const RunnerHooks& hooks) {
  db::Db& db = *ctx.db;
  log_if_failed("failed to mark completed", store::job::mark_completed(db, ctx.job_id));
  const auto notice = result_notice(ctx);
  const auto notice_message = notice ? transcribe::notice_message(*notice) : std::nullopt;
  const auto n = ctx.stages.size();
  const std::string last = n == 0 ? std::string() : std::string(ctx.stages.back().id);
  PipelineProgress done{ctx.job_id, last, "Done", n, n, 1.0, std::string(progress::kCompleted), std::nullopt};
  done.notice = notice;
  if (notice_message) done.notice_message = i18n::translate(*notice_message, i18n::current_locale());
  progress::emit_pipeline_progress(*ctx.app, done);
  notify::notify_job_finished(hooks.notify, db, ctx.video_id, ctx.job_id, ctx.kind,
                              notify::JobOutcome{std::nullopt, notice_message});
}

// The interface leaves its spinner on a final event only; a cancelled job
// gets one too, at the place where it stopped.
void finish_cancelled(context::JobRunContext& ctx, const StageLoop& loop) {
  log_if_failed("failed to mark cancelled", store::job::mark_cancelled(*ctx.db, ctx.job_id));
  if (ctx.stages.empty()) return;
  const auto index = std::min(loop.current_index, ctx.stages.size() - 1);
  send(ctx, ctx.stages[index], index, loop.progress, progress::kCancelled);
}

void finish_failed(context::JobRunContext& ctx, const StageLoop& loop, const RunnerHooks& hooks,
                   const error::AppError& e) {
  db::Db& db = *ctx.db;
  const auto index = loop.failed.value_or(loop.current_index);
  const StageDef& stage = ctx.stages[index];
  // The row names the stage that failed, also one that ran ahead of the shown one.
  if (index != loop.current_index)
    log_if_failed("failed to persist progress", store::job::set_progress(db, ctx.job_id, stage.id, loop.progress));
  const error::UserMessage message = error::user_message(e);
  log_if_failed("failed to mark failed", store::job::mark_failed(db, ctx.job_id, error::to_json(message)));
  if (index < loop.runs.size() && loop.runs[index].state == StageState::Failed) {
    const auto& run = loop.runs[index];
    log_if_failed("failed to record failed stage timing",
                  store::stage_timing::upsert(db, ctx.job_id, stage.id, store::stage_timing::outcome::FAILED,
                                              elapsed_ms(run.started, run.ended), run.started_text, run.ended_text));
  }
  send(ctx, stage, index, std::min(fraction(index, ctx.stages.size()), std::max(loop.progress, 0.0)),
       progress::kFailed, i18n::translate(message.msg, i18n::current_locale()));
  notify::notify_job_finished(hooks.notify, db, ctx.video_id, ctx.job_id, ctx.kind,
                              notify::JobOutcome{notify::Failure{std::string(stage.id), message}});
}

// The start of stage i as the interface and the job row see it.
void show_start(context::JobRunContext& ctx, StageLoop& loop, std::size_t index) {
  const StageDef& stage = ctx.stages[index];
  const auto n = ctx.stages.size();
  loop.current_index = index;
  loop.start_shown = true;
  loop.progress = fraction(index, n);
  log_if_failed("failed to persist progress", store::job::mark_running(*ctx.db, ctx.job_id, stage.id, loop.progress));
  progress::show_stage(*ctx.app, *ctx.sent, index,
                       PipelineProgress{ctx.job_id, std::string(stage.id), std::string(stage.label), index, n,
                                        loop.progress, std::string(progress::kRunning), std::nullopt});
}

// The books of a stage that ended well: its pointers and its timing row
// over its own run.
void book_end(context::JobRunContext& ctx, const StageDef& stage, const StageRun& run) {
  record_artifact_pointers(ctx, stage.id);
  const auto status = run.skipped ? store::stage_timing::outcome::SKIPPED : store::stage_timing::outcome::COMPLETED;
  log_if_failed("failed to record stage timing",
                store::stage_timing::upsert(*ctx.db, ctx.job_id, stage.id, status, elapsed_ms(run.started, run.ended),
                                            run.started_text, run.ended_text));
}

// The end of stage i: its books and the job's progress.
void show_end(context::JobRunContext& ctx, StageLoop& loop, std::size_t index, const StageRun& run) {
  const StageDef& stage = ctx.stages[index];
  book_end(ctx, stage, run);
  loop.start_shown = false;
  loop.progress = fraction(index + 1, ctx.stages.size());
  log_if_failed("failed to persist progress", store::job::set_progress(*ctx.db, ctx.job_id, stage.id, loop.progress));
  send(ctx, stage, index, loop.progress, progress::kRunning);
}

// Between the job thread and the stage threads: the stage threads write
// their StageRun under `mutex` and wake the job thread.
struct Handover {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t changes = 0;  // one more for every stage that ends
};

bool ready(const StageLoop& loop, const StageNeeds& needs, std::size_t index) {
  if (loop.runs[index].state != StageState::Waiting) return false;
  if (index >= needs.size()) return true;
  for (auto earlier : needs[index])
    if (earlier < index && loop.runs[earlier].state != StageState::Done) return false;
  return true;
}

// A job that cannot start: the stage the problem belongs to fails at once,
// with no other stage run.
error::Result<void> fail_before_start(context::JobRunContext& ctx, StageLoop& loop, StartProblem problem) {
  loop.runs.assign(ctx.stages.size(), StageRun{});
  auto& run = loop.runs[problem.stage_index];
  run.state = StageState::Failed;
  run.started = run.ended = std::chrono::steady_clock::now();
  run.started_text = run.ended_text = timestamp_now();
  run.failure = problem.error;
  loop.failed = problem.stage_index;
  return error::fail(std::move(problem.error));
}

// How often a kept job end is offered to the database again.
constexpr auto kKeptEndRetry = std::chrono::seconds(1);

// Offers the kept ends to the database until it takes them all, or the
// application shuts down; one such thread at a time serves every kept end.
void write_kept_ends_later(db::Db db) {
  static std::atomic<bool> writing{false};
  if (writing.exchange(true)) return;
  std::thread([db]() mutable {
    fmt::print(stderr, "pipeline: a job's end waits until the database takes writes again\n");
    for (;;) {
      while (!config::cancel::is_shutting_down()) {
        for (auto waited = std::chrono::milliseconds(0); waited < kKeptEndRetry && !config::cancel::is_shutting_down();
             waited += std::chrono::milliseconds(100))
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (store::job::write_kept_ends(db) == 0) {
          fmt::print(stderr, "pipeline: the kept job end was written\n");
          break;
        }
      }
      writing = false;
      // An end kept after the last pass and before the flag fell is served here.
      if (config::cancel::is_shutting_down() || !store::job::has_kept_ends() || writing.exchange(true)) return;
    }
  }).detach();
}

}  // namespace

RunnerHooks product_hooks() {
  return RunnerHooks{dispatch::run_stage,
                     [](const std::string& title, const std::string& body) { platform::notify::show(title, body); },
                     [](context::JobRunContext& ctx) { return schedule::plan_job(ctx); },
                     [](context::JobRunContext& ctx) -> std::optional<StartProblem> {
                       auto problem = selection_arms::model_problem(ctx);
                       if (!problem) return std::nullopt;
                       return StartProblem{problem->stage_index, std::move(problem->error)};
                     }};
}

StageNeeds one_at_a_time(std::size_t stage_count) {
  StageNeeds needs(stage_count);
  for (std::size_t i = 0; i < stage_count; ++i)
    for (std::size_t j = 0; j < i; ++j) needs[i].push_back(j);
  return needs;
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point until) {
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(until - since).count());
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

error::Result<void> run_stages(context::JobRunContext& ctx, StageLoop& loop, const StageExecutor& run_stage,
                               const StageNeeds& needs) {
  const auto n = ctx.stages.size();
  loop.runs.assign(n, StageRun{});
  for (std::size_t i = 0; i < std::min(ctx.start_index, n); ++i) {
    loop.runs[i].state = StageState::Done;
    context::mark_ended(*ctx.ends, ctx.stages[i].id);
  }
  Handover handover;
  std::vector<std::thread> threads;
  std::size_t next = ctx.start_index;  // the stage whose start or end is shown next
  bool stop = false;                   // no stage starts any more

  // With the handover's lock held. The next stage in list order is shown
  // before its thread starts, so its start event comes before its reports.
  auto start = [&](std::unique_lock<std::mutex>& held, std::size_t index) {
    auto& run = loop.runs[index];
    run.state = StageState::Running;
    run.started = std::chrono::steady_clock::now();
    run.started_text = timestamp_now();
    if (index == next && !loop.start_shown) {
      held.unlock();
      show_start(ctx, loop, index);
      held.lock();
    }
    try {
      threads.emplace_back([&, index] {
        auto ran = run_guarded(run_stage, ctx, index, ctx.stages[index]);
        const auto ended = std::chrono::steady_clock::now();
        auto ended_text = timestamp_now();
        {
          std::lock_guard lock(handover.mutex);
          ++handover.changes;
          auto& done = loop.runs[index];
          done.ended = ended;
          done.ended_text = std::move(ended_text);
          if (ran) {
            done.state = StageState::Done;
            done.skipped = *ran;
            context::mark_ended(*ctx.ends, ctx.stages[index].id);
          } else {
            done.state = StageState::Failed;
            done.failure = std::move(ran.error());
          }
        }
        handover.changed.notify_all();
      });
    } catch (const std::exception& e) {
      run.state = StageState::Failed;
      run.ended = run.started;
      run.ended_text = run.started_text;
      run.failure = error::internal(std::string("failed to start stage thread: ") + e.what());
    }
  };

  std::unique_lock lock(handover.mutex);
  for (;;) {
    const auto seen = handover.changes;
    // The first failure stops every other stage: the job ends failed.
    if (!loop.failed) {
      std::optional<std::size_t> first;
      for (std::size_t i = 0; i < n; ++i)
        if (loop.runs[i].state == StageState::Failed && (!first || loop.runs[i].ended < loop.runs[*first].ended))
          first = i;
      if (first) {
        loop.failed = first;
        stop = true;
        const bool others = std::any_of(loop.runs.begin(), loop.runs.end(),
                                        [](const StageRun& r) { return r.state == StageState::Running; });
        if (others && !config::cancel::is_cancelled())
          loop.stopped_others = config::cancel::cancel(ctx.job_id);
      }
    }
    // Show what has happened, in list order: a start once the stage runs,
    // its end once it is done.
    while (next < n) {
      const auto state = loop.runs[next].state;
      if (!loop.start_shown) {
        // Not a stage that never started, nor one stopped beside the failure.
        if (state == StageState::Waiting || (state == StageState::Failed && loop.failed != next)) break;
        lock.unlock();
        show_start(ctx, loop, next);
        lock.lock();
        continue;
      }
      if (state != StageState::Done) break;
      const StageRun run = loop.runs[next];
      lock.unlock();
      show_end(ctx, loop, next, run);
      lock.lock();
      ++next;
    }
    // Start what may start; the flags are read before every start.
    if (!stop && config::cancel::is_cancelled()) stop = true;  // shutting down, or this job was cancelled
    bool started = false;
    if (!stop)
      for (std::size_t i = ctx.start_index; i < n; ++i)
        if (ready(loop, needs, i)) {
          start(lock, i);
          started = true;
        }
    // Their starts are shown at once; an end that came while the lock was
    // let go is looked at before waiting.
    if (started || handover.changes != seen) continue;
    const bool running = std::any_of(loop.runs.begin(), loop.runs.end(),
                                     [](const StageRun& r) { return r.state == StageState::Running; });
    if (!running) break;
    handover.changed.wait(lock, [&] { return handover.changes != seen; });
  }
  lock.unlock();
  for (auto& t : threads) t.join();
  // Stages after the one shown last that ended well (a stage before them
  // failed, was stopped or was cancelled): their output is on disk, so their
  // books are kept too, without the events of a job that goes no further.
  for (std::size_t i = next; i < n; ++i)
    if (loop.runs[i].state == StageState::Done) book_end(ctx, ctx.stages[i], loop.runs[i]);
  if (loop.failed) return error::fail(*loop.runs[*loop.failed].failure);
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
  auto problem = hooks.check_ready ? hooks.check_ready(ctx) : std::nullopt;
  if (problem && problem->stage_index >= ctx.stages.size()) problem.reset();
  error::Result<void> outcome;
  if (problem) {
    outcome = fail_before_start(ctx, loop, std::move(*problem));
  } else {
    const auto needs = hooks.plan ? hooks.plan(ctx) : one_at_a_time(ctx.stages.size());
    outcome = run_stages(ctx, loop, hooks.run_stage, needs);
  }
  clients::llm::release(ctx.llm_slot);

  // Read while the slot is still this job's: once free, another operation
  // may claim it and clear the flag. A flag this loop raised to stop the
  // stages beside a failed one is that failure, not a cancel.
  const bool cancelled = config::cancel::is_cancelled() && !loop.stopped_others;
  // From the first write of the end on, the run reads as ended: a delete
  // asked meanwhile waits for the slot instead of being refused.
  config::cancel::mark_ending(ctx.job_id);
  if (config::cancel::is_shutting_down()) {
    // The row stays "running"; the next start-up marks it paused.
  } else if (cancelled) {
    finish_cancelled(ctx, loop);
  } else if (outcome) {
    finish_completed(ctx, hooks);
  } else {
    finish_failed(ctx, loop, hooks, outcome.error());
  }
  // A full disk that failed the job may have failed the write of its end too.
  if (store::job::has_kept_ends()) write_kept_ends_later(*ctx.db);
  config::cancel::clear_if_current(ctx.job_id);
}

void start_job_thread(context::JobRunContext ctx, const RunnerHooks& hooks) {
  std::thread([ctx = std::move(ctx), hooks]() mutable {
    platform::thread_priority::lower_current_thread(kJobThreadNiceSteps);
    run_job_thread(std::move(ctx), hooks);
  }).detach();
}

}  // namespace pipeline::runner
