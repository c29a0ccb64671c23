/*
 * Turns face tracks into one path per person for a time window. build_follow_paths picks each
 * track's points in and around the window, merges them by person_id, and keeps the whole span of
 * each picked track as that person's presence. candidate_moments turns presence into moments,
 * Snapper moves them onto shot cuts or handovers, and set_cuts keeps those inside the window. Shot
 * cuts and each track's points must arrive in ascending time, because the searches and the spans
 * rely on that order.
 */
#include "pipeline/faces/follow.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

namespace pipeline::faces {

namespace {

// Both ends are inclusive: the times of a track's first and last point.
struct Span {
  std::int64_t first = 0, last = 0;
};

// The flag stays false only for a bare start or end of presence with no shot cut or other track
// near it; set_cuts then leaves it out of camera_cuts.
struct Moment {
  std::int64_t at = 0;
  bool camera = false;
};

enum class Direction { Backward, Forward };  // an appearance, a disappearance

// Falls back to the raw observations when a track has no smoothed path. Callers read front and
// back as the track's span, so the order is kept.
std::vector<PathPoint> source_list(const FaceTrack& track) {
  if (!track.path.empty()) return track.path;
  std::vector<PathPoint> out;
  for (const auto& o : track.observations) out.push_back({o.ts_ms, o.bbox});
  return out;
}

// The cut nearest to m within [low, high]: the last below m against the
// first at or after m, the earlier one on a tie.
std::optional<std::int64_t> nearest_cut_in(const std::vector<std::int64_t>& cuts, std::int64_t m, std::int64_t low,
                                           std::int64_t high) {
  // Binary search, so the cuts must be sorted; only the two neighbours of m can be the nearest.
  auto after = std::lower_bound(cuts.begin(), cuts.end(), m);
  std::optional<std::int64_t> below, above;
  if (after != cuts.begin() && *std::prev(after) >= low) below = *std::prev(after);
  if (after != cuts.end() && *after <= high) above = *after;
  if (below && above) return (*above - m < m - *below) ? above : below;
  return below ? below : above;
}

struct Snapper {
  const std::vector<std::int64_t>& shot_cuts;
  const std::vector<Span>& spans;  // every track's span: the handover candidates
  std::int64_t tolerance;

  // Tries a shot cut near t first, then a handover with another track, then t itself. With a
  // tolerance of 375, an appearance at 5000 and another track ending at 4800, the midpoint is
  // 4900; without a cut from 4500 to 5300 the answer is 4900 with the camera flag set.
  Moment snap(std::int64_t t, Direction direction) const {
    // Within the radius, the later cut wins only when strictly nearer.
    auto after = std::lower_bound(shot_cuts.begin(), shot_cuts.end(), t);
    std::optional<std::int64_t> below, above;
    if (after != shot_cuts.begin() && *std::prev(after) >= t - kSnapRadiusMs) below = *std::prev(after);
    if (after != shot_cuts.end() && *after <= t + kSnapRadiusMs) above = *after;
    if (below && above) return {(*above - t < t - *below) ? *above : *below, true};
    if (below || above) return {below ? *below : *above, true};
    if (direction == Direction::Backward) {
      std::optional<std::int64_t> end;
      // The latest end strictly before t wins, so a track still running at t is no handover.
      for (const auto& s : spans)
        if (s.last >= t - tolerance && s.last < t && (!end || s.last > *end)) end = s.last;
      if (end) {
        const std::int64_t m = *end + (t - *end) / 2;
        return {nearest_cut_in(shot_cuts, m, *end - kSnapRadiusMs, t + kSnapRadiusMs).value_or(m), true};
      }
    } else {
      std::optional<std::int64_t> begin;
      for (const auto& s : spans)
        if (s.first > t && s.first <= t + tolerance && (!begin || s.first < *begin)) begin = s.first;
      if (begin) {
        // Halving from the other side gives the same midpoint as the backward case: an end at 4800
        // and a start at 5000 both lead to 4900, so the leaving and the arriving person can change
        // together.
        const std::int64_t m = t + (*begin - t) / 2;
        return {nearest_cut_in(shot_cuts, m, t - kSnapRadiusMs, *begin + kSnapRadiusMs).value_or(m), true};
      }
    }
    return {t, false};
  }
};

// The entries of a track's list in and around the window.
std::vector<PathPoint> select_points(const std::vector<PathPoint>& list, std::int64_t start, std::int64_t end) {
  // Points at 0, 100, 200 and 300 with the window 120 to 180 give 100 and 200: a window between
  // two points still gets both neighbours to interpolate from.
  std::optional<PathPoint> before;
  std::vector<PathPoint> taken;
  for (const auto& p : list) {
    if (p.ts_ms < start) {
      before = p;
      continue;
    }
    if (p.ts_ms <= end) {
      taken.push_back(p);
      continue;
    }
    if (!taken.empty() || before) taken.push_back(p);
    break;
  }
  // A track that ended before the window, or starts after it, has nothing to show in it and yields
  // no points.
  if (taken.empty()) return {};
  if (before) taken.insert(taken.begin(), *before);
  return taken;
}

struct PersonPath {
  FollowPath path;
  std::vector<Span> presence;
};

std::vector<Moment> candidate_moments(std::vector<Span> presence, const Snapper& snapper, std::int64_t start,
                                      std::int64_t end) {
  // Presence must not be empty, since front and back are read below; build_follow_paths adds a
  // span whenever it creates a person.
  std::stable_sort(presence.begin(), presence.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
  std::vector<Moment> moments;
  if (presence.front().first >= start) moments.push_back(snapper.snap(presence.front().first, Direction::Backward));
  for (std::size_t i = 0; i + 1 < presence.size(); ++i) {
    const auto& a = presence[i];
    const auto& b = presence[i + 1];
    const std::int64_t gap = b.first - a.last;
    // Touching or overlapping tracks leave no absence between them, so there is nothing to cut.
    if (gap <= 0) continue;
    if (gap > snapper.tolerance) {
      moments.push_back(snapper.snap(a.last, Direction::Forward));
      moments.push_back(snapper.snap(b.first, Direction::Backward));
      continue;
    }
    // A gap within the tolerance counts as one handover, not as leaving and returning: an end at
    // 1000 and a start at 1300 give one moment at 1150, unless a shot cut lies near.
    const std::int64_t m = a.last + gap / 2;
    moments.push_back(
        {nearest_cut_in(snapper.shot_cuts, m, a.last - kSnapRadiusMs, b.first + kSnapRadiusMs).value_or(m), true});
  }
  if (presence.back().last < end) moments.push_back(snapper.snap(presence.back().last, Direction::Forward));
  return moments;
}

void set_cuts(FollowPath& path, const std::vector<Moment>& moments, std::int64_t start, std::int64_t end) {
  // The map sorts the moments and merges equal times; a merged time is a camera cut if either of
  // its moments was one.
  std::map<std::int64_t, bool> kept;
  for (const auto& m : moments)
    if (m.at > start && m.at <= end) kept[m.at] = kept[m.at] || m.camera;
  for (const auto& [at, camera] : kept) {
    path.cuts.push_back(at);
    if (camera) path.camera_cuts.push_back(at);
  }
}

}  // namespace

std::vector<FollowPath> build_follow_paths(const std::vector<FaceTrack>& tracks, std::int64_t start, std::int64_t end,
                                           const std::vector<std::int64_t>& shot_cuts, std::int64_t gap_tolerance) {
  // Spans come from all tracks with points, even those outside the window, so a handover at its
  // edge is still found.
  std::vector<Span> spans;
  std::vector<std::vector<PathPoint>> lists;
  for (const auto& t : tracks) {
    lists.push_back(source_list(t));
    if (!lists.back().empty()) spans.push_back({lists.back().front().ts_ms, lists.back().back().ts_ms});
  }
  std::map<std::uint64_t, PersonPath> persons;  // ordered by person_id
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    auto points = select_points(lists[i], start, end);
    if (points.empty()) continue;
    auto [it, created] = persons.try_emplace(tracks[i].person_id);
    auto& person = it->second;
    if (created) {
      person.path.person_id = tracks[i].person_id;
      person.path.is_primary = tracks[i].is_primary;
    } else {
      person.path.is_primary = person.path.is_primary || tracks[i].is_primary;
    }
    person.path.points.insert(person.path.points.end(), points.begin(), points.end());
    // The full span rather than the clipped one, so candidate_moments can tell a person already
    // present at the start from one who appears later.
    person.presence.push_back({lists[i].front().ts_ms, lists[i].back().ts_ms});
  }
  const Snapper snapper{shot_cuts, spans, gap_tolerance};
  std::vector<FollowPath> out;
  for (auto& [id, person] : persons) {
    auto& path = person.path;
    // Tracks of one person may interleave in time; the stable sort keeps track order for equal
    // times.
    std::stable_sort(path.points.begin(), path.points.end(),
                     [](const PathPoint& a, const PathPoint& b) { return a.ts_ms < b.ts_ms; });
    set_cuts(path, candidate_moments(person.presence, snapper, start, end), start, end);
    out.push_back(std::move(path));
  }
  return out;
}

// At 8 frames per second this gives 375 ms. Rates below 0.5, and NaN, count as 0.5 and give 6000;
// an infinite rate gives 1.
std::int64_t gap_tolerance_ms(float sample_fps) {
  const float rate = std::isnan(sample_fps) ? 0.5f : std::max(sample_fps, 0.5f);
  const float ms = std::round(3000.0f / rate);
  std::int64_t value = 0;
  if (std::isnan(ms)) value = 0;
  else if (ms >= 9.2233720368547758e18f) value = std::numeric_limits<std::int64_t>::max();
  else value = static_cast<std::int64_t>(ms);
  return value < 2 ? 1 : value;
}

}  // namespace pipeline::faces
