#pragma once
// Cutting kept ranges into pieces at the edges of their b-roll inserts, and
// the windows of each piece: the layout's windows with their camera keys, or
// for a piece under b-roll the layout's first window over the top half and
// the b-roll over the bottom half. Pure; nothing here fails.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/plan/inputs.hpp"
#include "pipeline/plan/layout.hpp"
#include "domain/plan.hpp"
#include "store/clip.hpp"

namespace pipeline::plan {

// Pieces shorter than this are not cut off at a b-roll edge, here and when the
// renderer cuts a segment at its windows' b-roll edges: a shorter piece would
// flash by, and one tolerance keeps the two cuttings in step.
inline constexpr std::int64_t kPieceEdgeToleranceMs = 300;
// Inserts shorter than this are not shown.
inline constexpr std::int64_t kMinBrollMs = 800;

// An accepted b-roll insert, half-open on the source timeline.
struct BrollSpan {
  std::string asset_id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool operator==(const BrollSpan&) const = default;
};

struct PlanSubRange {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool has_broll = false;
  std::size_t broll_index = 0;  // into the accepted spans, when has_broll
  bool operator==(const PlanSubRange&) const = default;
};

// The cut points of [start, end) among `edges`: those strictly inside, in
// ascending order, each at least `tolerance` after the cut before it (at first
// the start) and at least `tolerance` before the end.
std::vector<std::int64_t> piece_cuts(std::int64_t start, std::int64_t end, std::vector<std::int64_t> edges,
                                     std::int64_t tolerance = kPieceEdgeToleranceMs);

// The clip's inserts that can be shown: known asset, start inside a kept range
// (the first that holds it), cut at that range's end, at least 800 ms, sorted
// by start and made not to overlap (a later one starts where the earlier ends,
// and is dropped when less than 800 ms remain).
std::vector<BrollSpan> accept_broll(const std::vector<store::clip::BrollInsert>& inserts,
                                    const std::vector<domain::time_range::TimeRange>& kept,
                                    const std::map<std::string, BrollAsset>& assets);

// The pieces of every kept range in play order (empty and reversed ranges give
// none), each flagged with the first span holding its midpoint.
std::vector<PlanSubRange> cut_pieces(const std::vector<domain::time_range::TimeRange>& kept,
                                     const std::vector<BrollSpan>& spans);

// The context every piece of a plan shares.
struct SegmentContext {
  const std::vector<BrollSpan>* spans = nullptr;
  const PlanInputs* inputs = nullptr;
  LayoutMode mode = LayoutMode::Follow;
  double out_w = 0, out_h = 0;
  double src_w = 0, src_h = 0;  // each at least 2
};

std::vector<domain::plan::PlanWindow> broll_split_windows(const BrollSpan& span, const BrollAsset& asset, const SegmentContext& ctx,
                                            std::int64_t start_ms, std::int64_t end_ms);

domain::plan::PlanSegment plan_segment(const PlanSubRange& piece, const SegmentContext& ctx);

// The segments of one piece: the piece whole under b-roll; otherwise one per
// run of camera shots that the layout shows alike (follow/shots.hpp).
std::vector<domain::plan::PlanSegment> piece_segments(const PlanSubRange& piece, const SegmentContext& ctx);

std::vector<domain::plan::PlanSegment> collect_plan_segments(const std::vector<PlanSubRange>& pieces, const SegmentContext& ctx);

}  // namespace pipeline::plan
