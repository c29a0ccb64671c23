/*
 * Decides for a stretch of video whether the layout stays up throughout or gives way to a single
 * full-frame window in shots of one person. shot_runs splits the stretch at the shot cuts and asks
 * lone_person about each piece; layout_shot_follows then plans cameras for each run, and
 * follow_layout_shots puts those cameras into actual windows. Persons are ranked once, before the
 * runs are planned, and that ranking is shared by all runs that keep the layout.
 */
#include "pipeline/plan/follow/shots.hpp"

#include <algorithm>

#include "pipeline/plan/follow/person.hpp"
#include "pipeline/plan/follow/speaker.hpp"

namespace pipeline::plan::follow {

namespace {

// A run of shots that shows the same: one person alone, or the layout (none).
struct ShotRun {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::optional<std::uint64_t> alone;
};

std::size_t subject_count(const std::vector<FollowIntent>& intents, std::size_t frames) {
  // Only intents that have a frame count, and the minimum keeps the end iterator inside a shorter
  // intent list.
  const auto end = intents.begin() + static_cast<std::ptrdiff_t>(std::min(frames, intents.size()));
  return static_cast<std::size_t>(
      std::count_if(intents.begin(), end, [](FollowIntent i) { return i == FollowIntent::Subject; }));
}

// The shots of the stretch, neighbours that show the same joined. A cut under
// 300 ms before the end opens no shot: it would only flash by.
std::vector<ShotRun> shot_runs(const std::vector<faces::FollowPath>& paths, std::int64_t start_ms,
                               std::int64_t end_ms) {
  std::vector<std::int64_t> bounds{start_ms};
  // For a stretch of 0-10000 with cuts at 4000 and 9800, the shots are 0-4000 and 4000-10000.
  for (std::int64_t c : shot_cuts(paths, start_ms, end_ms))
    if (end_ms - c >= kShotMinMs) bounds.push_back(c);
  bounds.push_back(end_ms);
  std::vector<ShotRun> runs;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    const auto alone = lone_person(paths, bounds[i], bounds[i + 1]);
    // Two neighbours without a lone person also compare equal, so consecutive shots of several
    // people, or of nobody, become one run and their cameras are planned without a break.
    if (!runs.empty() && runs.back().alone == alone) runs.back().end_ms = bounds[i + 1];
    else runs.push_back({bounds[i], bounds[i + 1], alone});
  }
  return runs;
}

ShotFollows whole_frame_on(std::uint64_t person, const ShotRun& run, double out_w, double out_h, double src_w,
                           double src_h, const std::vector<faces::FollowPath>& paths) {
  ShotFollows shot{run.start_ms, run.end_ms, true, {}};
  // The lower limit on the height prevents a division by zero. The person is followed over this
  // run alone, so the first key is planned from the run's start.
  auto keys = follow_person(paths, person, run.start_ms, run.end_ms, out_w / std::max(out_h, 1e-9), src_w, src_h);
  if (!keys.empty()) shot.follows.push_back({0, person, std::move(keys)});
  return shot;
}

}  // namespace

std::optional<std::uint64_t> lone_person(const std::vector<faces::FollowPath>& paths, std::int64_t start_ms,
                                         std::int64_t end_ms) {
  std::optional<std::uint64_t> seen;
  for (const auto& p : paths) {
    std::int64_t visible = 0;
    for (const auto& r : visible_runs(&p, start_ms, end_ms)) visible += r.end_ms - r.start_ms;
    // Doubling the visible time avoids rounding half of an odd length: 1500 of 3001 ms is not
    // enough. The test for zero matters for an empty stretch, where 0 < 0 would let every path
    // through.
    if (visible * 2 < end_ms - start_ms || visible == 0) continue;
    // A second path of the same person does not count as another person, but each path must reach
    // half of the stretch by itself.
    if (seen && *seen != p.person_id) return std::nullopt;
    seen = p.person_id;
  }
  return seen;
}

std::vector<ShotFollows> layout_shot_follows(const std::vector<domain::plan::NormRect>& frames,
                                             const std::vector<FollowIntent>& intents,
                                             const std::vector<faces::FollowPath>& paths,
                                             const SpeakerTimeline& timeline, std::int64_t start_ms,
                                             std::int64_t end_ms, double out_w, double out_h, double src_w,
                                             double src_h) {
  const auto whole = [&] {
    return std::vector<ShotFollows>{
        {start_ms, end_ms, false,
         plan_window_follows(frames, intents, paths, timeline, start_ms, end_ms, out_w, out_h, src_w, src_h)}};
  };
  if (paths.empty()) return {{start_ms, end_ms, false, {}}};
  // With fewer than two Subject windows no face would be shown twice, so the layout is kept even
  // in a close-up.
  if (subject_count(intents, frames.size()) < 2) return whole();
  const auto runs = shot_runs(paths, start_ms, end_ms);
  // Without a shot of one person, splitting would gain nothing, so the stretch is planned in one
  // piece.
  if (std::none_of(runs.begin(), runs.end(), [](const auto& r) { return r.alone.has_value(); })) return whole();

  // Ranked over the whole stretch, so a window keeps its person from one
  // shot of everyone to the next.
  const auto persons = subject_persons(paths, timeline, end_ms);
  std::vector<ShotFollows> shots;
  for (const auto& run : runs) {
    if (run.alone) shots.push_back(whole_frame_on(*run.alone, run, out_w, out_h, src_w, src_h, paths));
    else
      shots.push_back({run.start_ms, run.end_ms, false,
                       window_follows_for(persons, frames, intents, paths, timeline, run.start_ms, run.end_ms, out_w,
                                          out_h, src_w, src_h)});
  }
  return shots;
}

std::vector<LayoutShot> follow_layout_shots(const std::vector<LayoutWindow>& windows, double out_w, double out_h,
                                            double src_w, double src_h, std::int64_t start_ms, std::int64_t end_ms,
                                            const std::vector<faces::FollowPath>& paths,
                                            const SpeakerTimeline& timeline) {
  // The three lists are filled in the same order, because the follows refer to windows by their
  // index in `frames`.
  std::vector<domain::plan::NormRect> frames;
  std::vector<FollowIntent> intents;
  std::vector<domain::plan::PlanWindow> laid_out;
  for (const auto& w : windows) {
    frames.push_back(w.window.frame);
    intents.push_back(w.intent);
    laid_out.push_back(w.window);
  }
  const auto whole_frame = layout_windows(LayoutMode::Follow, out_w, out_h, src_w, src_h)[0].window;
  std::vector<LayoutShot> shots;
  for (auto& shot : layout_shot_follows(frames, intents, paths, timeline, start_ms, end_ms, out_w, out_h, src_w, src_h)) {
    // Each shot gets its own copy of the laid-out windows, so the cameras put into one shot do not
    // carry over to the next. A whole-frame shot has a single window, which matches the index 0 of
    // its follow.
    auto planned = shot.whole_frame ? std::vector<domain::plan::PlanWindow>{whole_frame} : laid_out;
    take_follows(planned, std::move(shot.follows));
    shots.push_back({shot.start_ms, shot.end_ms, std::move(planned)});
  }
  return shots;
}

}  // namespace pipeline::plan::follow
