/*
 * Looks up a stage's arm in a fixed table by exact id, runs it with a progress reporter made for
 * that stage, and passes its answer back unchanged. The error helpers cover a job that has no
 * configuration: the configuration is handed out as a pointer, or an error naming the job's kind
 * takes its place.
 */
#include "pipeline/dispatch.hpp"

#include <fmt/core.h>

#include <array>

#include "pipeline/analysis_arms.hpp"
#include "pipeline/audio_arms.hpp"
#include "pipeline/selection_arms.hpp"
#include "pipeline/stage_arms.hpp"
#include "platform/memory.hpp"

namespace pipeline::dispatch {

namespace {

// One row per stage id: adding a stage is adding its row.
constexpr std::array<StageEntry, 15> kStages = {{
    {"source_prep", stage_arms::source_prep},
    {"fetch_media", stage_arms::fetch_media},
    {"extract_audio", stage_arms::extract_audio},
    {"peaks", stage_arms::peaks},
    {"transcribe", stage_arms::transcribe},
    {"diarize", stage_arms::diarize},
    {"detect", selection_arms::detect},
    {"edit", selection_arms::edit},
    {"score", selection_arms::score},
    {"shots", analysis_arms::shots},
    {"faces", analysis_arms::faces},
    {"active_speaker", analysis_arms::active_speaker},
    {"fetch_master", stage_arms::fetch_master},
    {"render", stage_arms::render},
    {"cleanup", stage_arms::cleanup},
}};

}  // namespace

std::span<const StageEntry> stage_entries() { return kStages; }

error::AppError clip_stage_error(const context::JobRunContext& ctx) {
  return error::internal(fmt::format("clip stage scheduled on a {} job", store::job::kind_text(ctx.kind)));
}

// The pointer is borrowed from ctx.config, so it must not be used once that configuration is
// replaced or gone.
error::Result<const domain::pipeline_config::PipelineConfig*> require_config(const context::JobRunContext& ctx) {
  if (!ctx.config) return error::fail(clip_stage_error(ctx));
  return &*ctx.config;
}

// `index` is the zero-based position in ctx.stages, whose size goes along as the total.
progress::PipelineProgressReporter stage_reporter(const context::JobRunContext& ctx, std::size_t index,
                                                  const StageDef& stage) {
  return {ctx.job_id, std::string(stage.id), std::string(stage.label), index, ctx.stages.size(), ctx.sent};
}

error::Result<bool> run_stage(context::JobRunContext& ctx, std::size_t index, const StageDef& stage) {
  const auto reporter = stage_reporter(ctx, index, stage);
  for (const auto& entry : kStages) {
    if (entry.id != stage.id) continue;
    auto ran = entry.arm(ctx, reporter);
    // Runs after success and failure alike, once the arm has returned and its locals are gone; the
    // result waits in `ran` meanwhile.
    platform::memory::give_back_freed();
    return ran;
  }
  // Reached when no row has the id, so a stage without a row fails the job instead of passing as
  // done.
  return error::fail(error::internal(fmt::format("unknown pipeline stage: {}", stage.id)));
}

}  // namespace pipeline::dispatch
