#pragma once
// A layout of several Subject windows over a stretch that the camera cuts
// between a shot of everyone and a close-up of one person. In a shot that
// shows only one person every window would show that same face, so such a
// shot fills the frame with that person; the other shots keep the layout,
// each window on the person the whole stretch gives it.
#include <cstdint>
#include <optional>
#include <vector>

#include "pipeline/faces/follow.hpp"
#include "pipeline/plan/follow/speaker.hpp"
#include "pipeline/plan/follow/timeline.hpp"
#include "pipeline/plan/layout.hpp"
#include "domain/plan.hpp"

namespace pipeline::plan::follow {

// One stretch of source time and the windows it shows.
struct LayoutShot {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::vector<domain::plan::PlanWindow> windows;
  bool operator==(const LayoutShot&) const = default;
};

// The cameras of one shot over [start_ms, end_ms): the layout's windows, each
// follow indexing its frames, or with `whole_frame` one window over the whole
// output (index 0) on the shot's one person.
struct ShotFollows {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool whole_frame = false;
  std::vector<WindowFollow> follows;
  bool operator==(const ShotFollows&) const = default;
};

constexpr auto describe_json(const ShotFollows*) {
  using namespace json::record;
  return record<ShotFollows>("ShotFollows", field("start_ms", &ShotFollows::start_ms),
                             field("end_ms", &ShotFollows::end_ms), field("whole_frame", &ShotFollows::whole_frame),
                             field("follows", &ShotFollows::follows));
}

// The one person visible for at least half of [start_ms, end_ms); none when
// nobody or several are.
std::optional<std::uint64_t> lone_person(const std::vector<faces::FollowPath>& paths, std::int64_t start_ms,
                                         std::int64_t end_ms);

// The cameras of the windows with `frames` and `intents` over [start_ms,
// end_ms], shot by shot, in time order. Fewer than two Subject windows, no
// paths, or no shot of one person give one shot: `plan_window_follows` whole.
std::vector<ShotFollows> layout_shot_follows(const std::vector<domain::plan::NormRect>& frames,
                                             const std::vector<FollowIntent>& intents,
                                             const std::vector<faces::FollowPath>& paths,
                                             const SpeakerTimeline& timeline, std::int64_t start_ms,
                                             std::int64_t end_ms, double out_w, double out_h, double src_w,
                                             double src_h);

// The windows of [start_ms, end_ms] shot by shot, in time order. A layout with
// fewer than two Subject windows, a stretch without paths or one whose every
// shot shows several persons gives one shot: `follow_layout_windows` whole.
std::vector<LayoutShot> follow_layout_shots(const std::vector<LayoutWindow>& windows, double out_w, double out_h,
                                            double src_w, double src_h, std::int64_t start_ms, std::int64_t end_ms,
                                            const std::vector<faces::FollowPath>& paths,
                                            const SpeakerTimeline& timeline);

}  // namespace pipeline::plan::follow
