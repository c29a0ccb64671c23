#include "pipeline/plan/follow/person.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace pipeline::plan::follow {

namespace {

struct Point {
  double x = 0;
  double y = 0;
};

// The pointer leads into `paths` and is null for an unknown person, which visible_runs accepts as
// a path without runs.
const FollowPath* find_path(const std::vector<FollowPath>& paths, std::uint64_t person_id) {
  for (const auto& p : paths) {
    if (p.person_id == person_id) return &p;
  }
  return nullptr;
}

// The cut nearest to `t` (the first on equal distance) among those `accept` lets through.
template <class Accept>
std::optional<std::int64_t> nearest_cut(const std::vector<std::int64_t>& cuts, std::int64_t t, Accept accept) {
  std::optional<std::int64_t> best;
  for (std::int64_t c : cuts) {
    if (!accept(c)) continue;
    // The strict comparison keeps the earlier list entry when two cuts are equally far away.
    if (!best || std::llabs(c - t) < std::llabs(*best - t)) best = c;
  }
  return best;
}

bool in_runs(const std::vector<VisibleRun>& runs, std::int64_t t) {
  // Runs are half-open, so where one run ends and another starts at the same time, only the second
  // one matches.
  return std::any_of(runs.begin(), runs.end(), [&](const VisibleRun& r) { return r.start_ms <= t && t < r.end_ms; });
}

bool cut_near(const std::vector<std::int64_t>& camera_cuts, std::int64_t t) {
  return std::any_of(camera_cuts.begin(), camera_cuts.end(),
                     [&](std::int64_t c) { return std::llabs(c - t) <= kCutProximityMs; });
}

Point centre_px(const FaceBox& b, double src_w, double src_h) {
  // The centre is computed in single precision, like the box itself, and widened only for the
  // scaling to pixels.
  const float cx = b.x + 0.5f * b.w;
  const float cy = b.y + 0.5f * b.h;
  return {static_cast<double>(cx) * src_w, static_cast<double>(cy) * src_h};
}

// One pass of the short-segment rule; true when it changed something.
bool merge_one_short(std::vector<FollowSegment>& segs, const std::vector<std::int64_t>& camera_cuts) {
  for (std::size_t i = 0; i < segs.size(); ++i) {
    // A short segment goes into its predecessor unless a camera cut lies near its start, else into
    // its successor unless a cut lies near its end. With cuts at both edges it stays, since the
    // picture really changes there. The function returns after one merge because the erase shifts
    // the indices and the merged neighbour has a new length to judge.
    if (segs[i].end_ms - segs[i].start_ms >= kShortSegmentMs) continue;
    if (i > 0 && !cut_near(camera_cuts, segs[i].start_ms)) {
      FollowSegment& prev = segs[i - 1];
      prev.end_ms = segs[i].end_ms;
      // When the neighbours on both sides show the same person, they become one segment: A 0-5000,
      // B 5000-6000, A 6000-9000 turns into A 0-9000. Otherwise two adjacent segments of A would
      // remain, and the second would open with a needless cut.
      if (i + 1 < segs.size() && segs[i + 1].who == prev.who) {
        prev.end_ms = segs[i + 1].end_ms;
        segs.erase(segs.begin() + static_cast<std::ptrdiff_t>(i), segs.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      } else {
        segs.erase(segs.begin() + static_cast<std::ptrdiff_t>(i));
      }
      return true;
    }
    if (i + 1 < segs.size() && !cut_near(camera_cuts, segs[i].end_ms)) {
      segs[i + 1].start_ms = segs[i].start_ms;
      segs.erase(segs.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

// Whether the path's points cover grid time `t` without a gap over 300 ms.
bool covers(const std::vector<PathPoint>& points, std::int64_t t) {
  if (points.empty() || t < points.front().ts_ms || t > points.back().ts_ms) return false;
  for (std::size_t i = 1; i < points.size(); ++i) {
    if (points[i].ts_ms >= t) return points[i].ts_ms == t || points[i].ts_ms - points[i - 1].ts_ms <= kRunGapMs;
  }
  // Reached only with a single point, for which the loop has no pair to check.
  return points.front().ts_ms == t;
}

}  // namespace

std::vector<std::int64_t> union_camera_cuts(const std::vector<FollowPath>& paths) {
  std::vector<std::int64_t> cuts;
  for (const auto& p : paths) cuts.insert(cuts.end(), p.camera_cuts.begin(), p.camera_cuts.end());
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

Crop crop_size(double aspect, double src_w, double src_h) {
  // The crop takes the full source height when the window is narrower than the source, else the
  // full width. For a 1920x1080 source, aspect 0.5625 gives 607.5x1080.
  if (aspect < src_w / src_h) return {src_h * aspect, src_h};
  return {src_w, src_w / aspect};
}

std::vector<VisibleRun> visible_runs(const FollowPath* path, std::int64_t start_ms, std::int64_t end_ms) {
  std::vector<VisibleRun> runs;
  if (!path || path->points.empty()) return runs;
  const auto& pts = path->points;
  std::size_t first = 0;
  // The index runs one past the last point so that the final run is closed by the same code as
  // those that end at a gap.
  for (std::size_t i = 1; i <= pts.size(); ++i) {
    if (i < pts.size() && pts[i].ts_ms - pts[i - 1].ts_ms <= kRunGapMs) continue;
    VisibleRun run{pts[first].ts_ms, pts[i - 1].ts_ms};
    const auto end = run.end_ms;
    // The start may only snap to a cut before the run's end, and the end below only to a cut after
    // the snapped start, so snapping cannot turn a run around. With points from 1000 on and a cut
    // at 900, the run starts at 900.
    if (auto c = nearest_cut(path->cuts, run.start_ms, [&](std::int64_t c) { return c < end; });
        c && std::llabs(*c - run.start_ms) <= kSnapMs) {
      run.start_ms = *c;
    }
    const auto start = run.start_ms;
    if (auto c = nearest_cut(path->cuts, run.end_ms, [&](std::int64_t c) { return c > start; });
        c && std::llabs(*c - run.end_ms) <= kSnapMs) {
      run.end_ms = *c;
    }
    run.start_ms = std::max(run.start_ms, start_ms);
    run.end_ms = std::min(run.end_ms, end_ms);
    // Clipping comes after snapping, so a snapped edge cannot leave the range. Runs outside the
    // range drop out here, as does a single point that no cut has widened, because its start
    // equals its end.
    if (run.start_ms < run.end_ms) runs.push_back(run);
    first = i;
  }
  return runs;
}

std::optional<FaceBox> box_at(const std::vector<PathPoint>& points, std::int64_t t_ms,
                              const std::vector<std::int64_t>& cuts,
                              const std::vector<std::int64_t>* camera_cuts) {
  if (points.empty()) return std::nullopt;
  if (t_ms <= points.front().ts_ms) return points.front().bbox;
  // Past these two returns the time lies strictly between the first and last point. The search
  // below therefore stops inside the list, and p is earlier than q, so the interpolation never
  // divides by zero.
  if (t_ms >= points.back().ts_ms) return points.back().bbox;
  std::size_t qi = 1;
  while (points[qi].ts_ms < t_ms) ++qi;
  const PathPoint& p = points[qi - 1];
  const PathPoint& q = points[qi];
  // A sampled point shows the picture of up to half a step after its time,
  // so a cut that soon after q is already behind q's picture: p's box holds
  // up to it, and the camera does not glide across the old shot towards q.
  const std::int64_t reach = q.ts_ms + (q.ts_ms - p.ts_ms) / 2;
  const auto latest_between = [&](const std::vector<std::int64_t>& list) -> std::optional<std::int64_t> {
    std::optional<std::int64_t> found;
    for (std::int64_t c : list) {
      // Stopping here relies on ascending cuts. For points at 1000 and 1200 the reach is 1300, so
      // a cut at 1250 counts and p's box holds even at 1200.
      if (c > reach) break;
      if (c > p.ts_ms) found = c;
    }
    return found;
  };
  std::optional<std::int64_t> cut;
  if (camera_cuts) cut = latest_between(*camera_cuts);
  if (!cut) cut = latest_between(cuts);
  if (cut) return t_ms < *cut ? p.bbox : q.bbox;
  const float r = static_cast<float>(t_ms - p.ts_ms) / static_cast<float>(q.ts_ms - p.ts_ms);
  return FaceBox{p.bbox.x + r * (q.bbox.x - p.bbox.x), p.bbox.y + r * (q.bbox.y - p.bbox.y),
                 p.bbox.w + r * (q.bbox.w - p.bbox.w), p.bbox.h + r * (q.bbox.h - p.bbox.h)};
}

void KeyWriter::push_key(std::int64_t t_ms, double cx_px, double cy_px, bool linear) {
  const double hx = 0.5 * crop.w / src_w;
  const double hy = 0.5 * crop.h / src_h;
  // The centre stays half a crop away from each edge: a 607.5 wide crop in a 1920 wide source
  // keeps cx between about 0.158 and 0.842. The min and max order the bounds, since std::clamp is
  // undefined when the lower one exceeds the upper, which rounding could cause for a crop as large
  // as the source.
  const double cx = std::clamp(cx_px / src_w, std::min(hx, 1 - hx), std::max(hx, 1 - hx));
  const double cy = std::clamp(cy_px / src_h, std::min(hy, 1 - hy), std::max(hy, 1 - hy));
  // The comparison is made after clamping, so a face moving beyond the reachable area still counts
  // as a repeat. Only the latest repeat time is kept.
  if (!keys.empty() && keys.back().view.cx == cx && keys.back().view.cy == cy) {
    hold = {true, t_ms};
    return;
  }
  // Without this copy a glide would start at the last written key instead of where the hold ended.
  // A view set at 0 and repeated at 250 and 500, then changed at 750, gives keys at 0, 500 and
  // 750. A hold still pending after the last push is not written.
  if (hold.set && !keys.empty() && hold.t_ms > keys.back().t_ms) {
    domain::plan::PlanKey copy = keys.back();
    copy.t_ms = hold.t_ms;
    copy.ease = domain::plan::Ease::Linear;
    keys.push_back(copy);
  }
  hold = {};
  keys.push_back({t_ms, {cx, cy, 1.0, std::nullopt}, linear ? domain::plan::Ease::Linear : domain::plan::Ease::None});
}

std::vector<FollowSegment> follow_segments(const std::vector<FollowPath>& paths, std::uint64_t person_id,
                                           std::int64_t start_ms, std::int64_t end_ms) {
  const FollowPath* target = find_path(paths, person_id);
  const auto target_runs = visible_runs(target, start_ms, end_ms);

  struct Other {
    std::uint64_t id;
    std::int64_t first_ms;
    std::vector<VisibleRun> runs;
  };
  std::vector<Other> others;
  for (const auto& p : paths) {
    if (&p == target || p.points.empty()) continue;
    others.push_back({p.person_id, p.points.front().ts_ms, visible_runs(&p, start_ms, end_ms)});
  }
  // The order decides who stands in while the target is hidden: of the visible others, the one
  // whose path starts earliest. The stable sort leaves ties in incoming order.
  std::stable_sort(others.begin(), others.end(), [](const Other& a, const Other& b) { return a.first_ms < b.first_ms; });

  // The range start is always a bound, so at least one segment exists and the front() call below
  // is valid. Between two neighbouring bounds nobody appears or disappears, so testing the start
  // of each stretch is enough.
  std::vector<std::int64_t> bounds{start_ms};
  const auto add_edges = [&](const std::vector<VisibleRun>& runs) {
    for (const auto& r : runs) {
      for (std::int64_t t : {r.start_ms, r.end_ms}) {
        if (t > start_ms && t < end_ms) bounds.push_back(t);
      }
    }
  };
  add_edges(target_runs);
  for (const auto& o : others) add_edges(o.runs);
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());

  std::vector<FollowSegment> segs;
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    const std::int64_t at = bounds[i];
    // Segment ends are exclusive; the extra millisecond lets a grid step exactly on end_ms belong
    // to the last segment.
    const std::int64_t to = i + 1 < bounds.size() ? bounds[i + 1] : end_ms + 1;
    std::optional<std::uint64_t> who;
    if (in_runs(target_runs, at)) {
      who = person_id;
    } else {
      for (const auto& o : others) {
        if (in_runs(o.runs, at)) {
          who = o.id;
          break;
        }
      }
    }
    if (!segs.empty() && segs.back().who == who) {
      segs.back().end_ms = to;
    } else {
      segs.push_back({who, at, to});
    }
  }

  const auto camera_cuts = union_camera_cuts(paths);
  // Each merge removes at least one segment, so the loop ends.
  while (segs.size() > 1 && merge_one_short(segs, camera_cuts)) {
  }
  // An opening stretch that shows nobody is given to the target, so that the camera can wait where
  // the person will appear. If the target's segment follows directly, the two are joined to avoid
  // a cut between them.
  if (!segs.front().who && target && !target->points.empty()) {
    segs.front().who = person_id;
    if (segs.size() > 1 && segs[1].who == person_id) {
      segs[0].end_ms = segs[1].end_ms;
      segs.erase(segs.begin() + 1);
    }
  }
  return segs;
}

std::vector<domain::plan::PlanKey> follow_person(const std::vector<FollowPath>& paths, std::uint64_t person_id,
                                   std::int64_t start_ms, std::int64_t end_ms, double aspect, double src_w,
                                   double src_h) {
  const FollowPath* target = find_path(paths, person_id);
  const auto target_runs = visible_runs(target, start_ms, end_ms);
  const auto segs = follow_segments(paths, person_id, start_ms, end_ms);
  const auto camera_cuts = union_camera_cuts(paths);

  KeyWriter out{src_w, src_h, crop_size(aspect, src_w, src_h), {}, {}};
  // Before this time the target's segments use first_box. With no run in the range it is taken at
  // start_ms, where box_at falls back to the nearest end if the path lies wholly before or after.
  const std::int64_t first_sighting = target_runs.empty() ? start_ms : target_runs.front().start_ms;
  std::optional<FaceBox> first_box;
  if (target) first_box = box_at(target->points, first_sighting, target->cuts, &camera_cuts);
  // The dead zone is a tenth of the crop to each side, but at least 4 px: 60.75 px for a crop
  // 607.5 wide.
  const double dx = std::max(0.1 * out.crop.w, 4.0);
  const double dy = std::max(0.1 * out.crop.h, 4.0);

  // C is where the camera was last aimed and decides whether the face has left the dead zone; T is
  // where the face was last seen and decides whether it has come to rest.
  Point last_pushed;  // C
  Point last_target;  // T
  bool had_box = false;
  for (std::size_t si = 0; si < segs.size(); ++si) {
    const FollowSegment& seg = segs[si];
    bool moving = false;
    const std::int64_t offset = seg.start_ms - start_ms;
    // Rounds up to the next grid step counted from the range start: for a range from 0, a segment
    // starting at 1100 gets 1250.
    std::int64_t grid = start_ms + (offset + kGridMs - 1) / kGridMs * kGridMs;
    const FollowPath* path = seg.who ? find_path(paths, *seg.who) : nullptr;
    std::size_t cursor = 0;
    if (path) {
      if (auto b = box_at(path->points, seg.start_ms, path->cuts, &camera_cuts)) {
        const Point c = centre_px(*b, src_w, src_h);
        // A new segment opens with a cut to its person; only the range's first key is marked
        // linear.
        out.push_key(seg.start_ms, c.x, c.y, si == 0);
        last_pushed = last_target = c;
        had_box = true;
        // The opening key already covers this step, and key times must not repeat.
        if (grid == seg.start_ms) grid += kGridMs;
      } else {
        had_box = false;
      }
      while (cursor < path->cuts.size() && path->cuts[cursor] <= seg.start_ms) ++cursor;
    }
    for (std::int64_t o = grid; o <= end_ms && o < seg.end_ms; o += kGridMs) {
      std::optional<FaceBox> box;
      bool cut_taken = false;
      if (path && cursor < path->cuts.size() && path->cuts[cursor] <= o) {
        // Of several cuts since the last step only the latest gets a key. It is placed at the
        // cut's own time, and the grid step is then skipped: a cut at 1110 gives a key at 1110 and
        // none at 1250.
        std::int64_t cut = path->cuts[cursor];
        while (cursor < path->cuts.size() && path->cuts[cursor] <= o) cut = path->cuts[cursor++];
        if (!path->points.empty()) {
          const Point c = centre_px(*box_at(path->points, cut, path->cuts, &camera_cuts), src_w, src_h);
          out.push_key(cut, c.x, c.y, false);
          last_pushed = last_target = c;
          had_box = true;
          moving = false;
          continue;
        }
        cut_taken = true;
      }
      if (!cut_taken && path && covers(path->points, o)) {
        box = box_at(path->points, o, path->cuts, nullptr);
      } else if (seg.who == person_id && (target_runs.empty() || o < first_sighting) && first_box) {
        box = first_box;
      }
      if (box) {
        const Point y = centre_px(*box, src_w, src_h);
        Point pushed = y;
        // The very first key has no earlier position to compare with, so it goes straight to the
        // face.
        if (out.keys.empty()) {
        } else if (moving) {
          // A glide follows the face at every step and ends once the face has moved at most 2 px
          // on both axes since the last step. That step still aims at the face, so the camera
          // comes to rest on it.
          if (!had_box || (std::abs(y.x - last_target.x) <= 2 && std::abs(y.y - last_target.y) <= 2)) moving = false;
        } else if (std::abs(y.x - last_pushed.x) > dx || std::abs(y.y - last_pushed.y) > dy) {
          moving = true;
        } else {
          // Inside the dead zone the old position is pushed again, which the writer records as a
          // hold.
          pushed = last_pushed;
        }
        out.push_key(o, pushed.x, pushed.y, true);
        last_target = y;
        last_pushed = pushed;
        had_box = true;
      } else {
        // With nobody to show, the camera stays where it was; before any key exists there is
        // nothing to hold.
        if (!out.keys.empty()) out.push_key(o, last_pushed.x, last_pushed.y, true);
        had_box = false;
        moving = false;
      }
    }
  }
  return std::move(out.keys);
}

}  // namespace pipeline::plan::follow
