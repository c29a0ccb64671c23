#pragma once
// The render stage's own pieces: loaders of the shared inputs (an artifact
// that is missing or unreadable counts as absent), and the per-clip render
// that builds and stores the clip's plan, resolves it into its render job as
// an export does (see resolve.hpp), renders it into "{clip id}.mp4" through a
// part file and a work folder of its own, and records the quality.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "pipeline/faces/follow.hpp"
#include "domain/plan.hpp"
#include "pipeline/render/clip.hpp"
#include "pipeline/render/resolve.hpp"
#include "pipeline/render_stage.hpp"

namespace pipeline::render {

namespace fs = std::filesystem;
using render_stage::RenderStageInputs;

std::optional<transcribe::Transcript> load_transcript_opt(std::string_view video_id);
std::optional<faces::FaceAnalysis> load_faces_opt(std::string_view video_id);
std::optional<peaks::PeaksData> load_peaks_opt(std::string_view video_id);
std::vector<std::int64_t> load_shot_cuts(std::string_view video_id);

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
using PlanBuilderFn = std::function<std::optional<domain::plan::RenderPlan>(const PlanContext&)>;

// What a clip of the stage is cut from: the inputs' proxy (or the original
// standing in), their master and the pool's encoder.
RenderSource stage_source(const RenderStageInputs& inputs);

// The stage's plan builder: the clip's plan from the job's configuration and
// the video's analyses, with the clip's follow paths and speaker timeline.
std::optional<domain::plan::RenderPlan> build_stage_plan(const PlanContext& context);

// Builds, stores and renders one clip's plan.
error::Result<void> render_stage_clip(const store::clip::Clip& clip, const RenderStageInputs& inputs,
                                      const PlanBuilderFn& build_plan);

}  // namespace pipeline::render
