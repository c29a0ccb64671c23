/*
 * Assembles a job's context in two steps, first the paths and job data, then the database and
 * language-model plan, and lets one stage wait for another. Ended stages are kept in a list under
 * a mutex, and a waiter reads that list before it sleeps, so an end noted earlier is not missed.
 */
#include "pipeline/context.hpp"

#include <algorithm>
#include <chrono>

#include "pipeline/calibrate/active.hpp"

namespace pipeline::context {

CacheDirs cache_dirs(const std::filesystem::path& data_dir) {
  const auto cache = data_dir / "cache";
  // Filled by position: the order must match the fields of CacheDirs, and since all are paths, a
  // swap would still compile.
  return CacheDirs{cache / "proxies", cache / "media", cache / "masters", cache / "audio", cache / "downloads"};
}

JobRunContext make_context(app::App& app, const store::job::Job& job,
                           std::optional<domain::pipeline_config::PipelineConfig> config,
                           std::vector<StageDef> stages) {
  auto dirs = cache_dirs(app.data_dir);
  JobRunContext ctx;
  ctx.app = &app;
  ctx.job_id = job.id;
  ctx.video_id = job.video_id;
  ctx.kind = job.kind;
  ctx.config = std::move(config);
  ctx.stages = std::move(stages);
  ctx.start_index = 0;
  ctx.proxies_dir = std::move(dirs.proxies);
  ctx.media_dir = std::move(dirs.media);
  ctx.masters_dir = std::move(dirs.masters);
  ctx.audio_dir = std::move(dirs.audio);
  ctx.downloads_dir = std::move(dirs.downloads);
  return ctx;
}

void complete_context(JobRunContext& ctx, db::Db db) {
  ctx.db.emplace(std::move(db));
  ctx.llm_slot = clients::llm::SharedServerSlot{};
  if (ctx.config)
    ctx.llm_slot.plan = clients::llm::shared_server_plan(ctx.config->editing_style, calibrate::detect_calibration(),
                                                         calibrate::edit_calibration());
}

void mark_ended(StageEnds& ends, std::string_view stage) {
  {
    std::lock_guard lock(ends.mutex);
    ends.done.emplace_back(stage);
  }
  // Notified after the lock is released, so a woken waiter can take the mutex at once.
  ends.changed.notify_all();
}

bool wait_for_stage(const JobRunContext& ctx, std::string_view stage, const std::function<bool()>& stopped) {
  const bool listed =
      std::any_of(ctx.stages.begin(), ctx.stages.end(), [&](const StageDef& s) { return s.id == stage; });
  // A stage outside the job's list would not be marked as ended, so waiting for it could last
  // until a stop.
  if (!listed || !ctx.ends) return true;
  std::unique_lock lock(ctx.ends->mutex);
  for (;;) {
    // Checked before the stop, so a stage that has already ended counts even when a stop was
    // asked. `stopped` runs with the mutex held and must not call mark_ended.
    if (std::find(ctx.ends->done.begin(), ctx.ends->done.end(), stage) != ctx.ends->done.end()) return true;
    if (stopped()) return false;
    ctx.ends->changed.wait_for(lock, std::chrono::milliseconds(100));
  }
}

}  // namespace pipeline::context
