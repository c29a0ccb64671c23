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

std::size_t subject_count(const std::vector<LayoutWindow>& windows) {
  return static_cast<std::size_t>(
      std::count_if(windows.begin(), windows.end(), [](const auto& w) { return w.intent == FollowIntent::Subject; }));
}

// The shots of the stretch, neighbours that show the same joined. A cut under
// 300 ms before the end opens no shot: it would only flash by.
std::vector<ShotRun> shot_runs(const std::vector<faces::FollowPath>& paths, std::int64_t start_ms,
                               std::int64_t end_ms) {
  std::vector<std::int64_t> bounds{start_ms};
  for (std::int64_t c : shot_cuts(paths, start_ms, end_ms))
    if (end_ms - c >= kShotMinMs) bounds.push_back(c);
  bounds.push_back(end_ms);
  std::vector<ShotRun> runs;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    const auto alone = lone_person(paths, bounds[i], bounds[i + 1]);
    if (!runs.empty() && runs.back().alone == alone) runs.back().end_ms = bounds[i + 1];
    else runs.push_back({bounds[i], bounds[i + 1], alone});
  }
  return runs;
}

std::vector<PlanWindow> full_frame_on(std::uint64_t person, const ShotRun& run, double out_w, double out_h,
                                      double src_w, double src_h, const std::vector<faces::FollowPath>& paths) {
  auto windows = std::vector<PlanWindow>{layout_windows(LayoutMode::Follow, out_w, out_h, src_w, src_h)[0].window};
  auto keys = follow_person(paths, person, run.start_ms, run.end_ms, out_w / std::max(out_h, 1e-9), src_w, src_h);
  if (!keys.empty()) take_follows(windows, {{0, person, std::move(keys)}});
  return windows;
}

}  // namespace

std::optional<std::uint64_t> lone_person(const std::vector<faces::FollowPath>& paths, std::int64_t start_ms,
                                         std::int64_t end_ms) {
  std::optional<std::uint64_t> seen;
  for (const auto& p : paths) {
    std::int64_t visible = 0;
    for (const auto& r : visible_runs(&p, start_ms, end_ms)) visible += r.end_ms - r.start_ms;
    if (visible * 2 < end_ms - start_ms || visible == 0) continue;
    if (seen && *seen != p.person_id) return std::nullopt;
    seen = p.person_id;
  }
  return seen;
}

std::vector<LayoutShot> follow_layout_shots(const std::vector<LayoutWindow>& windows, double out_w, double out_h,
                                            double src_w, double src_h, std::int64_t start_ms, std::int64_t end_ms,
                                            const std::vector<faces::FollowPath>& paths,
                                            const SpeakerTimeline& timeline) {
  const auto whole = [&] {
    return std::vector<LayoutShot>{
        {start_ms, end_ms,
         follow_layout_windows(windows, out_w, out_h, src_w, src_h, start_ms, end_ms, paths, timeline)}};
  };
  if (subject_count(windows) < 2 || paths.empty()) return whole();
  const auto runs = shot_runs(paths, start_ms, end_ms);
  if (std::none_of(runs.begin(), runs.end(), [](const auto& r) { return r.alone.has_value(); })) return whole();

  // Ranked over the whole stretch, so a window keeps its person from one
  // shot of everyone to the next.
  const auto persons = subject_persons(paths, timeline, end_ms);
  std::vector<NormRect> frames;
  std::vector<FollowIntent> intents;
  for (const auto& w : windows) {
    frames.push_back(w.window.frame);
    intents.push_back(w.intent);
  }
  std::vector<LayoutShot> shots;
  for (const auto& run : runs) {
    if (run.alone) {
      shots.push_back({run.start_ms, run.end_ms, full_frame_on(*run.alone, run, out_w, out_h, src_w, src_h, paths)});
      continue;
    }
    std::vector<PlanWindow> planned;
    for (const auto& w : windows) planned.push_back(w.window);
    take_follows(planned, window_follows_for(persons, frames, intents, paths, timeline, run.start_ms, run.end_ms,
                                             out_w, out_h, src_w, src_h));
    shots.push_back({run.start_ms, run.end_ms, std::move(planned)});
  }
  return shots;
}

}  // namespace pipeline::plan::follow
