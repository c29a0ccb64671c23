#pragma once
// Cameras of all windows of one stretch of source time. A Speaker window
// follows whoever talks: the stretch is cut into shots at the source's camera
// cuts, shots into pieces at speaker turns, each piece given to its dominant
// speaker, and each run of one person followed with a cut to the next. Subject
// windows get distinct persons, the most talkative the largest window. Fixed
// windows and Subject windows without a person keep their start view.
#include <cstdint>
#include <optional>
#include <vector>

#include "pipeline/faces/follow.hpp"
#include "pipeline/plan/follow/timeline.hpp"
#include "pipeline/plan/layout.hpp"
#include "domain/plan.hpp"

namespace pipeline::plan::follow {

inline constexpr std::int64_t kShotMinMs = 300;

struct SpeakerShot {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;  // excluded
  std::uint64_t person_id = 0;
  bool starts_shot = false;
  bool operator==(const SpeakerShot&) const = default;
};

// The camera of one window: its index, the person a Subject window was given
// (absent for a Speaker window) and its keys, never empty.
struct WindowFollow {
  std::uint64_t index = 0;
  std::optional<std::uint64_t> person_id;
  std::vector<domain::plan::PlanKey> keys;
  bool operator==(const WindowFollow&) const = default;
};

constexpr auto describe_json(const WindowFollow*) {
  using namespace json::record;
  return record<WindowFollow>("WindowFollow", field("index", &WindowFollow::index),
                              field("person_id", &WindowFollow::person_id), field("keys", &WindowFollow::keys));
}

// The camera cuts of all paths that open a shot of [start_ms, end_ms]: each
// at least 300 ms after the range start and after the cut kept before it.
std::vector<std::int64_t> shot_cuts(const std::vector<faces::FollowPath>& paths, std::int64_t start_ms,
                                    std::int64_t end_ms);

// The pixel aspect of a window with frame `f` in an output of out_w × out_h.
double window_aspect(const domain::plan::NormRect& f, double out_w, double out_h);

// The person with the most timeline time in [from_ms, to_ms) (ties: lowest
// id); the first entry's person when nothing overlaps. `timeline` not empty.
std::uint64_t dominant_person(const SpeakerTimeline& timeline, std::int64_t from_ms, std::int64_t to_ms);

// The pieces a Speaker window is planned from, after short ones are merged.
std::vector<SpeakerShot> speaker_pieces(const std::vector<faces::FollowPath>& paths, const SpeakerTimeline& timeline,
                                        std::int64_t start_ms, std::int64_t end_ms);

std::vector<domain::plan::PlanKey> follow_speaker(const std::vector<faces::FollowPath>& paths, const SpeakerTimeline& timeline,
                                    std::int64_t start_ms, std::int64_t end_ms, double aspect, double src_w,
                                    double src_h);

// The earliest-appearing person not in `taken` (the earliest of all when every
// one is taken); none without paths.
std::optional<std::uint64_t> pick_fresh_person(const std::vector<faces::FollowPath>& paths,
                                               const std::vector<std::uint64_t>& taken);

// The persons Subject windows are given, in rank order: those with points,
// most talk time (up to `end_ms`) first, then the one seen first.
std::vector<std::uint64_t> subject_persons(const std::vector<faces::FollowPath>& paths,
                                           const SpeakerTimeline& timeline, std::int64_t end_ms);

// The cameras of the windows over [start_ms, end_ms], the j-th largest Subject
// window following persons[j].
std::vector<WindowFollow> window_follows_for(const std::vector<std::uint64_t>& persons,
                                             const std::vector<domain::plan::NormRect>& frames,
                                             const std::vector<FollowIntent>& intents,
                                             const std::vector<faces::FollowPath>& paths,
                                             const SpeakerTimeline& timeline, std::int64_t start_ms,
                                             std::int64_t end_ms, double out_w, double out_h, double src_w,
                                             double src_h);

std::vector<WindowFollow> plan_window_follows(const std::vector<domain::plan::NormRect>& frames,
                                              const std::vector<FollowIntent>& intents,
                                              const std::vector<faces::FollowPath>& paths,
                                              const SpeakerTimeline& timeline, std::int64_t start_ms,
                                              std::int64_t end_ms, double out_w, double out_h, double src_w,
                                              double src_h);

// Gives each followed window its keys and the first key's view as its start view.
void take_follows(std::vector<domain::plan::PlanWindow>& windows, std::vector<WindowFollow> follows);

// The plan's windows for a stretch: the layout's windows with their camera
// keys (and a start view on the first key); as laid out when there are no paths.
std::vector<domain::plan::PlanWindow> follow_layout_windows(const std::vector<LayoutWindow>& windows, double out_w, double out_h,
                                              double src_w, double src_h, std::int64_t start_ms, std::int64_t end_ms,
                                              const std::vector<faces::FollowPath>& paths,
                                              const SpeakerTimeline& timeline);

}  // namespace pipeline::plan::follow
