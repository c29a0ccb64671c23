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

// Add a stage's arm here when its module is built. A stage without an arm
// fails the job at that stage, naming it.
constexpr std::array<StageEntry, 15> kStages = {{
    {"source_prep", true, stage_arms::source_prep},
    {"fetch_media", false, stage_arms::fetch_media},
    {"extract_audio", false, stage_arms::extract_audio},
    {"peaks", false, stage_arms::peaks},
    {"transcribe", false, stage_arms::transcribe},
    {"diarize", false, stage_arms::diarize},
    {"detect", true, selection_arms::detect},
    {"edit", true, selection_arms::edit},
    {"score", true, selection_arms::score},
    {"shots", false, analysis_arms::shots},
    {"faces", false, analysis_arms::faces},
    {"active_speaker", false, analysis_arms::active_speaker},
    {"fetch_master", true, stage_arms::fetch_master},
    {"render", true, stage_arms::render},
    {"cleanup", false, stage_arms::cleanup},
}};

}  // namespace

std::span<const StageEntry> stage_entries() { return kStages; }

error::AppError clip_stage_error(const context::JobRunContext& ctx) {
  return error::internal(fmt::format("clip stage scheduled on a {} job", store::job::kind_text(ctx.kind)));
}

error::Result<const domain::pipeline_config::PipelineConfig*> require_config(const context::JobRunContext& ctx) {
  if (!ctx.config) return error::fail(clip_stage_error(ctx));
  return &*ctx.config;
}

progress::PipelineProgressReporter stage_reporter(const context::JobRunContext& ctx, std::size_t index,
                                                  const StageDef& stage) {
  return {ctx.job_id, std::string(stage.id), std::string(stage.label), index, ctx.stages.size(), ctx.sent};
}

error::Result<bool> run_stage(context::JobRunContext& ctx, std::size_t index, const StageDef& stage) {
  const auto reporter = stage_reporter(ctx, index, stage);
  for (const auto& entry : kStages) {
    if (entry.id != stage.id) continue;
    if (entry.arm) {
      auto ran = entry.arm(ctx, reporter);
      platform::memory::give_back_freed();
      return ran;
    }
    if (entry.needs_config && !ctx.config) return error::fail(clip_stage_error(ctx));
    return error::fail(error::internal(fmt::format("the \"{}\" stage is not part of this build yet", stage.id)));
  }
  return error::fail(error::internal(fmt::format("unknown pipeline stage: {}", stage.id)));
}

}  // namespace pipeline::dispatch
