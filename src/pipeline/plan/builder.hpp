#pragma once
// The render plan builder: one clip, its edit decisions and what the render
// stage gathered for it (PlanInputs) become the clip's RenderPlan. The joins
// between kept ranges are snapped into silences; b-roll inserts that can be
// shown are kept; each kept range is cut into pieces at b-roll edges and each
// piece gets its windows and camera keys; the colour effect, captions, music
// bed and watermark span the whole clip. Pure: reads no file or database,
// keeps nothing between calls, safe on several threads at once.
#include <optional>
#include <vector>

#include "pipeline/plan/inputs.hpp"
#include "domain/plan.hpp"
#include "store/clip.hpp"

namespace pipeline::plan {

// None when the clip has no kept range or its kept ranges last 0 ms together.
std::optional<domain::plan::RenderPlan> build_render_plan(const store::clip::Clip& clip, const PlanInputs& inputs);

// The clip's kept ranges with their joins snapped into the silences.
std::vector<domain::time_range::TimeRange> snapped_ranges(const store::clip::Clip& clip, const PlanInputs& inputs);

}  // namespace pipeline::plan
