#pragma once
// The render stage's own pieces: loaders of the shared inputs (an artifact
// that is missing or unreadable counts as absent), the caption font and the
// branding watermark of the job, and the per-clip render that builds and
// stores the clip's plan, renders it into "{clip id}.mp4" through a part file
// and a work folder of its own, and records the quality.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "pipeline/faces/follow.hpp"
#include "pipeline/plan/model.hpp"
#include "pipeline/render/clip.hpp"
#include "pipeline/render_stage.hpp"

namespace pipeline::render {

namespace fs = std::filesystem;
using render_stage::RenderStageInputs;

std::optional<transcribe::Transcript> load_transcript_opt(std::string_view video_id);
std::optional<faces::FaceAnalysis> load_faces_opt(std::string_view video_id);
std::optional<peaks::PeaksData> load_peaks_opt(std::string_view video_id);
std::vector<std::int64_t> load_shot_cuts(std::string_view video_id);

std::optional<SubtitleFont> stage_caption_font(const domain::pipeline_config::PipelineConfig& config,
                                               const fs::path& builtin_dir, const fs::path& user_dir);
std::optional<WatermarkOverlay> stage_watermark_overlay(const domain::pipeline_config::BrandingConfig& branding,
                                                        std::uint32_t output_width);

// Fills the inputs every clip's render shares (the stage's loading order).
void load_shared_inputs(RenderStageInputs& inputs, db::Db& db, std::string_view video_id,
                        const std::vector<store::clip::Clip>& clips, const fs::path& builtin_fonts,
                        const fs::path& user_fonts);

// What one clip's plan is built from.
struct PlanContext {
  const store::clip::Clip& clip;
  const RenderStageInputs& inputs;
  std::vector<faces::FollowPath> follow_paths;
};
using PlanBuilderFn = std::function<std::optional<plan::RenderPlan>(const PlanContext&)>;

// The music of a clip: (song path, level-matched gain), or none.
struct ClipMusic {
  std::string asset_id;
  std::string path;
  double gain_db = -25;
};
std::optional<double> clip_voice_level(const store::clip::Clip& clip, const RenderStageInputs& inputs);
std::optional<ClipMusic> clip_music(const store::clip::Clip& clip, const RenderStageInputs& inputs,
                                    std::optional<double> voice_level);

// The render job of one clip of the stage.
RenderJob stage_render_job(const RenderStageInputs& inputs, std::optional<double> voice_level,
                           const std::optional<ClipMusic>& music);

// The stage's plan builder: the clip's plan from the job's configuration and
// the video's analyses, with the clip's follow paths and speaker timeline.
std::optional<plan::RenderPlan> build_stage_plan(const PlanContext& context);

// Builds, stores and renders one clip's plan.
error::Result<void> render_stage_clip(const store::clip::Clip& clip, const RenderStageInputs& inputs,
                                      const PlanBuilderFn& build_plan);

}  // namespace pipeline::render
