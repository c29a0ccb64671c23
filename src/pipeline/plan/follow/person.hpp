#pragma once
// Following one person: a window's virtual camera over a span of source time,
// planned from the person's follow path. The camera holds while the face stays
// inside a dead zone, glides once it leaves, cuts where the path breaks and
// when it hands over to someone else, and keeps its crop inside the source.
// While the person is out of sight it shows whoever else is visible, and
// visibility flickers under 1.5 s are smoothed away unless a camera cut bounds
// them. Keys lie on a 250 ms grid from the range start, strictly ascending,
// zoom 1, no aspect, ease linear (glide) or none (cut). Pure and thread-safe.
#include <cstdint>
#include <optional>
#include <vector>

#include "pipeline/faces/follow.hpp"
#include "domain/plan.hpp"

namespace pipeline::plan::follow {

using faces::FaceBox;
using faces::FollowPath;
using faces::PathPoint;

inline constexpr std::int64_t kGridMs = 250;
inline constexpr std::int64_t kRunGapMs = 300;
inline constexpr std::int64_t kSnapMs = 300;
inline constexpr std::int64_t kShortSegmentMs = 1500;
inline constexpr std::int64_t kCutProximityMs = 300;

struct VisibleRun {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool operator==(const VisibleRun&) const = default;
};

// Who a stretch of the range shows: nobody, or a person.
struct FollowSegment {
  std::optional<std::uint64_t> who;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool operator==(const FollowSegment&) const = default;
};

struct PendingHold {
  bool set = false;
  std::int64_t t_ms = 0;
};

// The size of the region a window of pixel aspect `aspect` shows at zoom 1.
struct Crop {
  double w = 0;
  double h = 0;
};
Crop crop_size(double aspect, double src_w, double src_h);

// The camera cuts of all paths, ascending, without repeats.
std::vector<std::int64_t> union_camera_cuts(const std::vector<FollowPath>& paths);

// Stretches in which the path is continuously visible (points at most 300 ms
// apart), edges snapped to path cuts within 300 ms, clipped to the range.
std::vector<VisibleRun> visible_runs(const FollowPath* path, std::int64_t start_ms, std::int64_t end_ms);

// The face box at a time: held at the ends, switched at the latest camera cut
// (else path cut) between two points, else interpolated in single precision.
std::optional<FaceBox> box_at(const std::vector<PathPoint>& points, std::int64_t t_ms,
                              const std::vector<std::int64_t>& cuts,
                              const std::vector<std::int64_t>* camera_cuts);

// Appends keys, keeping the crop inside the source and turning a repeat of
// the last view into a pending hold that is written out before the next move.
struct KeyWriter {
  double src_w = 0;
  double src_h = 0;
  Crop crop;
  PendingHold hold;
  std::vector<domain::plan::PlanKey> keys;

  void push_key(std::int64_t t_ms, double cx_px, double cy_px, bool linear);
};

// The segments of the range and who each shows, after short ones are merged.
std::vector<FollowSegment> follow_segments(const std::vector<FollowPath>& paths, std::uint64_t person_id,
                                           std::int64_t start_ms, std::int64_t end_ms);

std::vector<domain::plan::PlanKey> follow_person(const std::vector<FollowPath>& paths, std::uint64_t person_id,
                                   std::int64_t start_ms, std::int64_t end_ms, double aspect, double src_w,
                                   double src_h);

}  // namespace pipeline::plan::follow
