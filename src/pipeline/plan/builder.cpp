/*
 * Assembles a RenderPlan from a clip and its gathered inputs. The kept ranges are snapped first,
 * and everything later depends on them: their summed length is the span of each whole-clip track,
 * and b-roll and captions are fitted to the same ranges. The segments come from those ranges cut
 * at the accepted b-roll.
 */
#include "pipeline/plan/builder.hpp"

#include <algorithm>

#include "pipeline/cuts.hpp"
#include "pipeline/plan/segments.hpp"

namespace pipeline::plan {

namespace {

using domain::time_range::TimeRange;

std::int64_t kept_length(const std::vector<TimeRange>& ranges) {
  std::int64_t total = 0;
  // A reversed range counts as 0 instead of shortening the others: 1000..4000 and 6000..5500 total
  // 3000.
  for (const auto& r : ranges) total += std::max<std::int64_t>(0, r.end_ms - r.start_ms);
  return total;
}

std::optional<domain::plan::PlanCaption> caption_track(const PlanInputs& inputs, const std::vector<TimeRange>& kept,
                                         std::int64_t total) {
  // caption_pages is a callable that may be unset, so it is tested before the call, as the
  // transcript is before it is dereferenced.
  if (!inputs.captions.enabled || !inputs.transcript || !inputs.caption_pages) return std::nullopt;
  auto pages = inputs.caption_pages(*inputs.transcript, kept, inputs.silences);
  // No pages means no caption track at all, not an empty one.
  if (pages.empty()) return std::nullopt;
  return domain::plan::PlanCaption{0,
                     total,
                     inputs.captions.x,
                     inputs.captions.y,
                     inputs.captions.size,
                     inputs.captions.style,
                     std::move(pages)};
}

}  // namespace

std::vector<TimeRange> snapped_ranges(const store::clip::Clip& clip, const PlanInputs& inputs) {
  std::vector<TimeRange> ranges;
  ranges.reserve(clip.segments.size());
  for (const auto& s : clip.segments) ranges.push_back({s.start_ms, s.end_ms});
  return cuts::snap_cuts(ranges, inputs.silences, cuts::snap_window_ms());
}

std::optional<domain::plan::RenderPlan> build_render_plan(const store::clip::Clip& clip, const PlanInputs& inputs) {
  const auto kept = snapped_ranges(clip, inputs);
  if (kept.empty()) return std::nullopt;
  const std::int64_t total = kept_length(kept);
  // Ranges can exist and still all be empty or reversed; such a clip has nothing to render.
  if (total == 0) return std::nullopt;

  const auto spans = accept_broll(clip.edit.broll, kept, inputs.broll_assets);
  // The context holds pointers to spans and inputs, so both must outlive its use below. Source
  // sides are raised to at least 2, so a source given as 0 x 0 enters the geometry as 2 x 2.
  const SegmentContext ctx{&spans,
                           &inputs,
                           parse_layout_mode(inputs.layout.mode),
                           static_cast<double>(inputs.out.w),
                           static_cast<double>(inputs.out.h),
                           static_cast<double>(std::max<std::uint32_t>(inputs.source_w, 2)),
                           static_cast<double>(std::max<std::uint32_t>(inputs.source_h, 2))};

  domain::plan::RenderPlan plan;
  plan.ratio = inputs.layout.ratio;
  plan.segments = collect_plan_segments(cut_pieces(kept, spans), ctx);
  const std::string& effect = clip.edit.color_effect;
  // Both an empty text and "original" mean no effect, and neither adds an entry.
  if (!effect.empty() && effect != "original") plan.color_fx.push_back({0, total, effect});
  plan.caption = caption_track(inputs, kept, total);
  if (clip.edit.music_asset_id) plan.music.push_back({*clip.edit.music_asset_id, 0, total, 0, {}});
  if (const auto& b = inputs.branding; b.watermark_path) {
    // Positions are divided by 100 to reach the frame fractions that check::shape expects; size
    // and opacity pass through on their own scales.
    plan.watermarks.push_back({*b.watermark_path, 0, total, b.x / 100, b.y / 100, b.size, b.opacity});
  }
  return plan;
}

}  // namespace pipeline::plan
