/*
 * Connects the three selection stages to the dispatcher. An arm returns true when the job's output
 * already exists and the stage is skipped, and false after running it. model_problem looks ahead
 * with the same existence tests, so a model that can't serve is reported against the stage that
 * would first need it. Those tests and the skips in the arms have to change together, or the
 * forecast will name the wrong stage.
 */
#include "pipeline/selection_arms.hpp"

#include "clients/llm.hpp"
#include "config/artifacts.hpp"
#include "error/try.hpp"
#include "pipeline/detect/stage.hpp"
#include "pipeline/dispatch.hpp"
#include "pipeline/edit/stage.hpp"
#include "pipeline/score/stage.hpp"
#include "store/clip.hpp"

namespace pipeline::selection_arms {

namespace {

bool job_has(const context::JobRunContext& ctx, config::artifacts::ArtifactKind kind) {
  return config::artifacts::job_artifact_exists(ctx.video_id, ctx.job_id, kind);
}

// A failed lookup counts as no clips, so model_problem assumes that scoring will ask the model.
// The score arm makes the same lookup but returns its error.
bool job_has_clips(context::JobRunContext& ctx) {
  auto found = store::clip::exists_for_job(*ctx.db, ctx.job_id);
  return found && *found;
}

// Whether the stage will ask the model: the same tests its arm skips on.
bool calls_model(context::JobRunContext& ctx, std::string_view stage) {
  if (stage == "detect") return !job_has(ctx, config::artifacts::ArtifactKind::Candidates);
  if (stage == "edit") return !job_has(ctx, config::artifacts::ArtifactKind::EditPlan);
  if (stage == "score") return !job_has_clips(ctx);
  return false;
}

}  // namespace

// The search begins at start_index, so earlier stages of a resumed job are ignored. With
// candidates stored but no edit plan, detect is passed over and the problem carries the index of
// edit. Without a configuration or database there is nothing to check, and none is returned.
std::optional<ModelProblem> model_problem(context::JobRunContext& ctx) {
  if (!ctx.config || !ctx.db) return std::nullopt;
  std::optional<std::size_t> first;
  for (std::size_t i = ctx.start_index; i < ctx.stages.size() && !first; ++i)
    if (calls_model(ctx, ctx.stages[i].id)) first = i;
  if (!first) return std::nullopt;
  if (auto unready = clients::llm::model_unready(*ctx.db, ctx.config->model)) return ModelProblem{*first, std::move(*unready)};
  return std::nullopt;
}

error::Result<bool> detect(context::JobRunContext& ctx, const Reporter& reporter) {
  // Tested before the configuration is required, so a job whose candidates exist passes even
  // without one.
  if (job_has(ctx, config::artifacts::ArtifactKind::Candidates)) return true;
  BROLVEK_TRY(config, dispatch::require_config(ctx));
  BROLVEK_TRY_VOID(detect::run_detect_stage(*ctx.db, ctx.video_id, ctx.job_id, (*config)->detection, (*config)->model,
                                            ctx.llm_slot, reporter.into_callback(*ctx.app)));
  return false;
}

error::Result<bool> edit(context::JobRunContext& ctx, const Reporter& reporter) {
  // The plan's presence alone decides; whether the candidates have changed since is not compared.
  if (job_has(ctx, config::artifacts::ArtifactKind::EditPlan)) return true;
  BROLVEK_TRY(config, dispatch::require_config(ctx));
  BROLVEK_TRY_VOID(edit::run_edit_stage(*ctx.db, ctx.video_id, ctx.job_id, (*config)->detection, (*config)->editing_style,
                                        (*config)->model, ctx.llm_slot, reporter.into_callback(*ctx.app)));
  return false;
}

error::Result<bool> score(context::JobRunContext& ctx, const Reporter& reporter) {
  // Clip rows live in the database, so unlike the file tests above this one can fail, and the
  // failure ends the arm instead of risking a second scoring.
  BROLVEK_TRY(has_clips, store::clip::exists_for_job(*ctx.db, ctx.job_id));
  if (*has_clips) return true;
  BROLVEK_TRY(config, dispatch::require_config(ctx));
  BROLVEK_TRY_VOID(score::run_score_stage(*ctx.db, ctx.video_id, ctx.job_id, (*config)->detection, (*config)->model,
                                          ctx.llm_slot, reporter.into_callback(*ctx.app)));
  return false;
}

}  // namespace pipeline::selection_arms
