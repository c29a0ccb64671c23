/*
 * Plans camera keys for the windows of one stretch by combining face paths with the speaker
 * timeline. Control enters at follow_layout_windows, which has the persons ranked and each Subject
 * or Speaker window planned, then writes the keys back into the windows by index. Speaker windows
 * take a longer route: camera cuts and speaker turns give pieces, and runs of pieces become person
 * follows joined into one key list. The stretch's end_ms is included while piece ends are
 * excluded, which explains the + 1 and - 1 on the way. No state is kept between calls.
 */
#include "pipeline/plan/follow/speaker.hpp"

#include <algorithm>
#include <map>
#include <numeric>

#include "pipeline/plan/follow/order.hpp"
#include "pipeline/plan/follow/person.hpp"

namespace pipeline::plan::follow {

namespace {

// Open ends for the first and last timeline entries. Staying at 2^61 rather than the type's limits
// leaves room to subtract one from the other without overflow.
constexpr std::int64_t kFarPast = -(std::int64_t{1} << 61);
constexpr std::int64_t kFarFuture = (std::int64_t{1} << 61) - 1;

// Folds pieces shorter than kShortSegmentMs into a neighbour of the same shot, never across a
// camera cut. The absorbing piece keeps its own person. The index stays put after an erase, so the
// piece now at that position is measured again.
void merge_short_pieces(std::vector<SpeakerShot>& pieces) {
  std::size_t i = 0;
  while (pieces.size() >= 2 && i < pieces.size()) {
    if (pieces[i].end_ms - pieces[i].start_ms >= kShortSegmentMs) {
      ++i;
    } else if (i > 0 && !pieces[i].starts_shot) {
      pieces[i - 1].end_ms = pieces[i].end_ms;
      pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (i + 1 < pieces.size() && !pieces[i + 1].starts_shot) {
      // With no earlier piece in this shot, the next one grows backwards. It must also inherit
      // starts_shot, or the camera cut at this start would be lost.
      pieces[i + 1].start_ms = pieces[i].start_ms;
      pieces[i + 1].starts_shot = pieces[i].starts_shot;
      pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      // A short piece that is a whole shot has no partner to join and stays as it is.
      ++i;
    }
  }
}

}  // namespace

// A frame of 1 × 0.5 in a 1080 × 1920 output gives 1080 / 960 = 1.125. The floor on the divisor
// keeps a zero-height frame from dividing by zero.
double window_aspect(const domain::plan::NormRect& f, double out_w, double out_h) {
  return (f.w * out_w) / std::max(f.h * out_h, 1e-9);
}

// With start 1000 and cuts at 1200, 1400, 1650 and 1700, the result is 1400 and 1700: each
// distance is measured from the last kept cut, not from the last cut seen.
std::vector<std::int64_t> shot_cuts(const std::vector<faces::FollowPath>& paths, std::int64_t start_ms,
                                    std::int64_t end_ms) {
  std::vector<std::int64_t> kept;
  std::int64_t prev = start_ms;
  for (std::int64_t c : union_camera_cuts(paths)) {
    // Stopping here relies on the cuts arriving in ascending order. A cut exactly at end_ms still
    // counts, because that millisecond belongs to the stretch.
    if (c > end_ms) break;
    // Cuts before the start give a negative distance, so this test drops them too.
    if (c - prev < kShotMinMs) continue;
    kept.push_back(c);
    prev = c;
  }
  return kept;
}

// For entries at 1000 and 4000 and the range [0, 5000), the first person gets 4000 ms, since the
// first entry also covers the time before it, and the second gets 1000 ms. Time is summed per
// person, so several short turns can outweigh one long turn.
std::uint64_t dominant_person(const SpeakerTimeline& timeline, std::int64_t from_ms, std::int64_t to_ms) {
  std::map<std::uint64_t, std::int64_t> total;
  for (std::size_t i = 0; i < timeline.size(); ++i) {
    const std::int64_t span_start = i == 0 ? kFarPast : timeline[i].start_ms;
    const std::int64_t span_end = i + 1 < timeline.size() ? timeline[i + 1].start_ms : kFarFuture;
    const std::int64_t overlap = std::min(to_ms, span_end) - std::max(from_ms, span_start);
    if (overlap > 0) total[timeline[i].person_id] += overlap;
  }
  if (total.empty()) return timeline.front().person_id;
  // The map is ordered by id, so the first of equal totals is the smallest id.
  auto best = total.begin();
  for (auto it = total.begin(); it != total.end(); ++it) {
    if (it->second > best->second) best = it;
  }
  return best->first;
}

// Splits each shot at the speaker turns that leave at least kShotMinMs on both sides. In a shot
// [0, 5001) with entries at 0, 2000 and 4900, only 2000 splits: the pieces are [0, 2000) and
// [2000, 5001). A turn too close to an edge makes no piece, but its time still counts when the
// dominant person is chosen. An empty timeline gives no pieces, so a Speaker window then gets no
// keys.
std::vector<SpeakerShot> speaker_pieces(const std::vector<faces::FollowPath>& paths, const SpeakerTimeline& timeline,
                                        std::int64_t start_ms, std::int64_t end_ms) {
  std::vector<SpeakerShot> pieces;
  if (timeline.empty()) return pieces;
  std::vector<std::int64_t> bounds{start_ms};
  for (std::int64_t c : shot_cuts(paths, start_ms, end_ms)) bounds.push_back(c);
  // One past the end, so that the last half-open shot includes end_ms itself.
  bounds.push_back(end_ms + 1);
  for (std::size_t s = 0; s + 1 < bounds.size(); ++s) {
    std::int64_t m = bounds[s];
    const std::int64_t n = bounds[s + 1];
    bool first = true;
    for (const auto& entry : timeline) {
      const std::int64_t p = entry.start_ms;
      if (p - m >= kShotMinMs && n - p >= kShotMinMs) {
        pieces.push_back({m, p, dominant_person(timeline, m, p), first});
        first = false;
        m = p;
      }
    }
    pieces.push_back({m, n, dominant_person(timeline, m, n), first});
  }
  merge_short_pieces(pieces);
  return pieces;
}

// Joins neighbouring pieces of one person into a single follow, so the camera is not restarted at
// a turn that changes nothing. A camera cut ends the run even when the person stays the same.
std::vector<domain::plan::PlanKey> follow_speaker(const std::vector<faces::FollowPath>& paths, const SpeakerTimeline& timeline,
                                    std::int64_t start_ms, std::int64_t end_ms, double aspect, double src_w,
                                    double src_h) {
  std::vector<domain::plan::PlanKey> keys;
  const auto pieces = speaker_pieces(paths, timeline, start_ms, end_ms);
  std::size_t i = 0;
  while (i < pieces.size()) {
    std::size_t j = i + 1;
    while (j < pieces.size() && !pieces[j].starts_shot && pieces[j].person_id == pieces[i].person_id) ++j;
    // Piece ends are excluded, so the last millisecond of the run is passed as its end.
    auto group = follow_person(paths, pieces[i].person_id, pieces[i].start_ms, pieces[j - 1].end_ms - 1, aspect,
                               src_w, src_h);
    if (keys.empty()) {
      keys = std::move(group);
    } else {
      bool first_kept = true;
      for (auto& k : group) {
        // Keeps key times strictly ascending where two runs meet.
        if (k.t_ms <= keys.back().t_ms) continue;
        // The first key kept from a later run has no easing, so the view jumps to the new run
        // instead of gliding there from the old one.
        if (first_kept) k.ease = domain::plan::Ease::None;
        first_kept = false;
        keys.push_back(k);
      }
    }
    i = j;
  }
  return keys;
}

std::optional<std::uint64_t> pick_fresh_person(const std::vector<faces::FollowPath>& paths,
                                               const std::vector<std::uint64_t>& taken) {
  if (paths.empty()) return std::nullopt;
  std::vector<const faces::FollowPath*> sorted;
  for (const auto& p : paths) sorted.push_back(&p);
  // A path without points sorts as if it were first seen at 0. The stable sort leaves equal times
  // in the order of `paths`.
  const auto first_ms = [](const faces::FollowPath* p) { return p->points.empty() ? 0 : p->points.front().ts_ms; };
  std::stable_sort(sorted.begin(), sorted.end(), [&](auto* a, auto* b) { return first_ms(a) < first_ms(b); });
  for (const auto* p : sorted) {
    if (std::find(taken.begin(), taken.end(), p->person_id) == taken.end()) return p->person_id;
  }
  return sorted.front()->person_id;
}

// Sorts pointers into `paths`, so the paths are not copied and must stay unchanged until the ids
// are read out.
std::vector<std::uint64_t> subject_persons(const std::vector<faces::FollowPath>& paths,
                                           const SpeakerTimeline& timeline, std::int64_t end_ms) {
  const TalkTime talk = talk_time(timeline, end_ms);
  std::vector<const faces::FollowPath*> persons;
  for (const auto& p : paths) {
    if (!p.points.empty()) persons.push_back(&p);
  }
  std::stable_sort(persons.begin(), persons.end(),
                   [&](auto* a, auto* b) { return person_priority_order(*a, *b, talk); });
  std::vector<std::uint64_t> ids;
  for (const auto* p : persons) ids.push_back(p->person_id);
  return ids;
}

// Subject windows are planned first and Speaker windows after them, so the result is not in window
// order and each entry must be matched by its index. With three Subject windows and two persons,
// the window ranked last gets no entry.
std::vector<WindowFollow> window_follows_for(const std::vector<std::uint64_t>& persons,
                                             const std::vector<domain::plan::NormRect>& frames,
                                             const std::vector<FollowIntent>& intents,
                                             const std::vector<faces::FollowPath>& paths,
                                             const SpeakerTimeline& timeline, std::int64_t start_ms,
                                             std::int64_t end_ms, double out_w, double out_h, double src_w,
                                             double src_h) {
  // Limits the indices to windows that have both a frame and an intent.
  const std::size_t count = std::min(frames.size(), intents.size());
  std::vector<std::size_t> subjects;
  for (std::size_t i = 0; i < count; ++i) {
    if (intents[i] == FollowIntent::Subject) subjects.push_back(i);
  }
  std::stable_sort(subjects.begin(), subjects.end(),
                   [&](std::size_t a, std::size_t b) { return subject_window_order(a, b, frames); });

  std::vector<WindowFollow> out;
  for (std::size_t k = 0; k < std::min(subjects.size(), persons.size()); ++k) {
    const std::size_t w = subjects[k];
    auto keys =
        follow_person(paths, persons[k], start_ms, end_ms, window_aspect(frames[w], out_w, out_h), src_w, src_h);
    // Entries without keys are left out because take_follows reads the first key of each one.
    if (!keys.empty()) out.push_back({w, persons[k], std::move(keys)});
  }
  for (std::size_t s = 0; s < count; ++s) {
    if (intents[s] != FollowIntent::Speaker) continue;
    auto keys = follow_speaker(paths, timeline, start_ms, end_ms, window_aspect(frames[s], out_w, out_h), src_w, src_h);
    if (!keys.empty()) out.push_back({s, std::nullopt, std::move(keys)});
  }
  return out;
}

// The ranking receives only end_ms, so talk time before start_ms counts towards who gets the
// larger window.
std::vector<WindowFollow> plan_window_follows(const std::vector<domain::plan::NormRect>& frames,
                                              const std::vector<FollowIntent>& intents,
                                              const std::vector<faces::FollowPath>& paths,
                                              const SpeakerTimeline& timeline, std::int64_t start_ms,
                                              std::int64_t end_ms, double out_w, double out_h, double src_w,
                                              double src_h) {
  return window_follows_for(subject_persons(paths, timeline, end_ms), frames, intents, paths, timeline, start_ms,
                            end_ms, out_w, out_h, src_w, src_h);
}

// Requires every index to lie inside `windows` and every key list to be non-empty; neither is
// checked here.
void take_follows(std::vector<domain::plan::PlanWindow>& windows, std::vector<WindowFollow> follows) {
  for (auto& follow : follows) {
    domain::plan::PlanWindow& w = windows[follow.index];
    // The start view must be read before the next line moves the keys away.
    w.src = follow.keys.front().view;
    w.keys = std::move(follow.keys);
  }
}

std::vector<domain::plan::PlanWindow> follow_layout_windows(const std::vector<LayoutWindow>& windows, double out_w, double out_h,
                                              double src_w, double src_h, std::int64_t start_ms, std::int64_t end_ms,
                                              const std::vector<faces::FollowPath>& paths,
                                              const SpeakerTimeline& timeline) {
  std::vector<domain::plan::PlanWindow> out;
  std::vector<domain::plan::NormRect> frames;
  std::vector<FollowIntent> intents;
  // The three lists grow together, so position i means the same window in all of them and the
  // follow indices fit `out`.
  for (const auto& w : windows) {
    out.push_back(w.window);
    frames.push_back(w.window.frame);
    intents.push_back(w.intent);
  }
  if (paths.empty()) return out;
  take_follows(out, plan_window_follows(frames, intents, paths, timeline, start_ms, end_ms, out_w, out_h, src_w, src_h));
  return out;
}

}  // namespace pipeline::plan::follow
