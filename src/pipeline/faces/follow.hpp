#pragma once
// Follow paths: one person's face boxes through a time window (with one
// point of context on each side), and the moments in the window where the
// camera must change what it shows for that person — presence starts and
// ends snapped to nearby shot cuts, and handovers between tracks. Pure: reads
// no file, fails in no way, safe to call from several threads.
#include <cstdint>
#include <utility>
#include <vector>

#include "json/record.hpp"
#include "pipeline/faces/model.hpp"

namespace pipeline::faces {

struct FollowPath {
  std::uint64_t person_id = 0;
  bool is_primary = false;
  std::vector<PathPoint> points;         // ascending ts_ms
  std::vector<std::int64_t> cuts;        // in (start, end], ascending, unique
  std::vector<std::int64_t> camera_cuts; // the cuts where the view jumps
  bool operator==(const FollowPath&) const = default;
};

constexpr auto describe_json(const FollowPath*) {
  using namespace json::record;
  return record<FollowPath>("FollowPath", field("person_id", &FollowPath::person_id),
                            field("is_primary", &FollowPath::is_primary), field("points", &FollowPath::points),
                            field("cuts", &FollowPath::cuts), field("camera_cuts", &FollowPath::camera_cuts));
}

inline constexpr std::int64_t kSnapRadiusMs = 300;

// One path per person with points in the window, in ascending person_id.
std::vector<FollowPath> build_follow_paths(const std::vector<FaceTrack>& tracks, std::int64_t start, std::int64_t end,
                                           const std::vector<std::int64_t>& shot_cuts, std::int64_t gap_tolerance);

// round(3000 ÷ max(rate, 0.5)) ms, at least 1: three sample intervals.
std::int64_t gap_tolerance_ms(float sample_fps);

}  // namespace pipeline::faces
