/*
 * Builds a plan's segments from the kept source ranges and the clip's b-roll inserts. accept_broll
 * must run first, because cut_pieces stores indices into its result, and SegmentContext has to
 * point at that same list when collect_plan_segments resolves them. Pieces under b-roll become one
 * segment with a split picture, while other pieces may be divided further at camera shots. Times
 * stay on the source timeline throughout.
 */
#include "pipeline/plan/segments.hpp"

#include <algorithm>

#include "pipeline/plan/follow/shots.hpp"
#include "pipeline/plan/follow/speaker.hpp"

namespace pipeline::plan {

// For [0, 5000) with edges 200, 1000, 1200 and 4800 and a tolerance of 300, only 1000 is kept: 200
// is too near the start, 1200 too near the cut at 1000, and 4800 too near the end. A repeated edge
// is dropped the same way, being 0 ms from the cut before it.
std::vector<std::int64_t> piece_cuts(std::int64_t start, std::int64_t end, std::vector<std::int64_t> edges,
                                     std::int64_t tolerance) {
  std::sort(edges.begin(), edges.end());
  std::vector<std::int64_t> cuts;
  std::int64_t prev = start;
  for (std::int64_t e : edges) {
    if (e <= start || e >= end) continue;
    if (e - prev >= tolerance && end - e >= tolerance) {
      cuts.push_back(e);
      prev = e;
    }
  }
  return cuts;
}

// Works in two passes: the first fits each insert into its kept range, the second resolves
// overlaps in start order. The stable sort lets the insert listed first win when two start
// together.
std::vector<BrollSpan> accept_broll(const std::vector<store::clip::BrollInsert>& inserts,
                                    const std::vector<domain::time_range::TimeRange>& kept,
                                    const std::map<std::string, BrollAsset>& assets) {
  std::vector<BrollSpan> found;
  for (const auto& insert : inserts) {
    if (!assets.contains(insert.asset_id)) continue;
    const auto range = std::find_if(kept.begin(), kept.end(), [&](const auto& r) {
      return r.start_ms <= insert.at_ms && insert.at_ms < r.end_ms;
    });
    if (range == kept.end()) continue;
    // A negative duration counts as zero and so fails the minimum length below.
    const std::int64_t duration = std::max<std::int64_t>(insert.duration_ms, 0);
    // at_ms < range end here, so the smaller end never overflows past it.
    const std::int64_t end = range->end_ms - insert.at_ms <= duration ? range->end_ms : insert.at_ms + duration;
    if (end - insert.at_ms >= kMinBrollMs) found.push_back({insert.asset_id, insert.at_ms, end});
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; });
  std::vector<BrollSpan> accepted;
  for (auto span : found) {
    // Spans 1000–3000 and 2500–3500 leave the second only 3000–3500, which is under 800 ms, so it
    // is dropped. A span lying wholly inside the earlier one gets a start past its end, and the
    // negative length drops it as well. Dropped spans do not push back later ones.
    if (!accepted.empty()) span.start_ms = std::max(span.start_ms, accepted.back().end_ms);
    if (span.end_ms - span.start_ms >= kMinBrollMs) accepted.push_back(std::move(span));
  }
  return accepted;
}

std::vector<PlanSubRange> cut_pieces(const std::vector<domain::time_range::TimeRange>& kept,
                                     const std::vector<BrollSpan>& spans) {
  std::vector<PlanSubRange> pieces;
  for (const auto& range : kept) {
    if (range.end_ms <= range.start_ms) continue;
    std::vector<std::int64_t> edges;
    // Edges of every span are offered, as piece_cuts ignores those outside this range.
    for (const auto& s : spans) {
      edges.push_back(s.start_ms);
      edges.push_back(s.end_ms);
    }
    std::vector<std::int64_t> bounds{range.start_ms};
    for (std::int64_t c : piece_cuts(range.start_ms, range.end_ms, std::move(edges))) bounds.push_back(c);
    bounds.push_back(range.end_ms);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
      PlanSubRange piece{bounds[i], bounds[i + 1], false, 0};
      // Halved separately so that two large times never overflow; truncates toward zero like (a + b) / 2.
      const std::int64_t mid = static_cast<std::int64_t>((static_cast<__int128>(piece.start_ms) + piece.end_ms) / 2);
      for (std::size_t k = 0; k < spans.size(); ++k) {
        // The midpoint decides because an edge near a bound makes no cut, so a piece can reach
        // slightly beyond its span. With range [0, 10000) and span [200, 3000), the first piece is
        // [0, 3000); its midpoint 1500 lies in the span, so the whole piece shows the b-roll.
        if (spans[k].start_ms <= mid && mid < spans[k].end_ms) {
          piece.has_broll = true;
          piece.broll_index = k;
          break;
        }
      }
      pieces.push_back(piece);
    }
  }
  return pieces;
}

// Shows the layout's first window above and the b-roll below. The b-roll window is added only
// after the cameras are planned, so it takes no part in the follow.
std::vector<domain::plan::PlanWindow> broll_split_windows(const BrollSpan& span, const BrollAsset& asset, const SegmentContext& ctx,
                                            std::int64_t start_ms, std::int64_t end_ms) {
  auto layout = layout_windows(ctx.mode, ctx.out_w, ctx.out_h, ctx.src_w, ctx.src_h);
  layout.resize(1);
  // The half-height frame must be set before the follow is planned, because the camera's aspect is
  // computed from it.
  layout[0].window.frame = {0, 0, 1, 0.5};
  layout[0].window.facecam = false;
  auto windows = follow::follow_layout_windows(layout, ctx.out_w, ctx.out_h, ctx.src_w, ctx.src_h, start_ms, end_ms,
                                               ctx.inputs->follow_paths, ctx.inputs->speaker_timeline);
  domain::plan::PlanWindow broll;
  broll.frame = {0, 0.5, 1, 0.5};
  broll.src = {0.5, 0.5, 1, std::nullopt};
  // The initializers are positional and must keep the order of PlanBroll's members. The times are
  // those of the whole span, not of this piece, whose bounds may differ from them.
  broll.broll = domain::plan::PlanBroll{span.asset_id,
                          asset.still ? domain::plan::BrollMedia::Image : domain::plan::BrollMedia::Footage,
                          {std::max<std::uint32_t>(asset.dims.w, 2), std::max<std::uint32_t>(asset.dims.h, 2)},
                          span.start_ms,
                          span.end_ms,
                          {0.5, 0.5, 1, std::nullopt},
                          std::nullopt,
                          asset.muted,
                          {}};
  windows.push_back(std::move(broll));
  return windows;
}

// Returns the piece as one segment without dividing it at camera shots. A b-roll piece whose asset
// is not in the map falls back to the plain layout.
domain::plan::PlanSegment plan_segment(const PlanSubRange& piece, const SegmentContext& ctx) {
  if (piece.has_broll) {
    // `spans` is dereferenced only for flagged pieces, so it may be null when no piece has b-roll.
    const BrollSpan& span = (*ctx.spans)[piece.broll_index];
    const auto asset = ctx.inputs->broll_assets.find(span.asset_id);
    if (asset != ctx.inputs->broll_assets.end()) {
      return {piece.start_ms, piece.end_ms, broll_split_windows(span, asset->second, ctx, piece.start_ms, piece.end_ms)};
    }
  }
  const auto layout = layout_windows(ctx.mode, ctx.out_w, ctx.out_h, ctx.src_w, ctx.src_h);
  return {piece.start_ms, piece.end_ms,
          follow::follow_layout_windows(layout, ctx.out_w, ctx.out_h, ctx.src_w, ctx.src_h, piece.start_ms,
                                        piece.end_ms, ctx.inputs->follow_paths, ctx.inputs->speaker_timeline)};
}

std::vector<domain::plan::PlanSegment> piece_segments(const PlanSubRange& piece, const SegmentContext& ctx) {
  // Tests for the asset as well as the flag, so that a piece without a usable asset is still
  // divided into shots below.
  if (piece.has_broll && ctx.inputs->broll_assets.contains((*ctx.spans)[piece.broll_index].asset_id))
    return {plan_segment(piece, ctx)};
  std::vector<domain::plan::PlanSegment> segments;
  const auto layout = layout_windows(ctx.mode, ctx.out_w, ctx.out_h, ctx.src_w, ctx.src_h);
  for (auto& shot : follow::follow_layout_shots(layout, ctx.out_w, ctx.out_h, ctx.src_w, ctx.src_h, piece.start_ms,
                                                piece.end_ms, ctx.inputs->follow_paths,
                                                ctx.inputs->speaker_timeline))
    segments.push_back({shot.start_ms, shot.end_ms, std::move(shot.windows)});
  return segments;
}

std::vector<domain::plan::PlanSegment> collect_plan_segments(const std::vector<PlanSubRange>& pieces, const SegmentContext& ctx) {
  std::vector<domain::plan::PlanSegment> segments;
  // Only a starting size, as one piece can yield several segments.
  segments.reserve(pieces.size());
  for (const auto& piece : pieces)
    for (auto& segment : piece_segments(piece, ctx)) segments.push_back(std::move(segment));
  return segments;
}

}  // namespace pipeline::plan
