/*
 * Walks the sampled frames once, keeping open tracks in one list and closed ones in another. For
 * each frame it first closes what a cut or a long absence has ended, then assign extends the
 * remaining tracks or opens new ones, so a detection is never matched to a track that should have
 * ended. finish_tracks filters and numbers the closed list at the end. cuts_as_sampled works apart
 * from this walk and moves cut times onto the times of sampled frames.
 */
#include "pipeline/faces/track.hpp"

#include <algorithm>
#include <cmath>

#include "pipeline/coverage.hpp"

namespace pipeline::faces::track {

namespace {

// Both members are indexes, into the open tracks and into the frame's detections.
struct Candidate {
  std::size_t track;
  float overlap;
  std::size_t detection;
};

// True when some cut c has previous < c ≤ current.
bool cut_between(const std::vector<std::int64_t>& cuts, std::int64_t previous, std::int64_t current) {
  // Each cut falls to one pair of frames only: with a cut at 1000, the step from 875 to 1000
  // contains it and the step from 1000 to 1125 does not.
  auto it = std::upper_bound(cuts.begin(), cuts.end(), previous);
  return it != cuts.end() && *it <= current;
}

void close_all(std::vector<OpenTrack>& active, std::vector<OpenTrack>& finished) {
  for (auto& t : active) finished.push_back(std::move(t));
  active.clear();
}

void close_stale(std::vector<OpenTrack>& active, std::vector<OpenTrack>& finished, std::uint64_t k,
                 std::uint32_t max_gap) {
  std::size_t i = 0;
  while (i < active.size()) {
    // With a max_gap of 2, a track last seen on frame 5 can still be matched on frame 7 and is
    // closed on frame 8.
    if (k - active[i].last_frame > max_gap) {
      OpenTrack taken = std::move(active[i]);
      // The last track fills the hole, so i stays put to have that one checked too. This changes
      // the order of the open tracks, and with it the order in which they later close.
      if (i + 1 < active.size()) active[i] = std::move(active.back());
      active.pop_back();
      finished.push_back(std::move(taken));
    } else {
      ++i;
    }
  }
}

void assign(std::vector<OpenTrack>& active, const SampledFrame& frame, std::uint64_t k, const FacesOptions& options) {
  const auto& detections = frame.detections;
  std::vector<Candidate> candidates;
  for (std::size_t t = 0; t < active.size(); ++t)
    for (std::size_t d = 0; d < detections.size(); ++d) {
      const float overlap = iou(active[t].observations.back().bbox, detections[d].bbox);
      if (overlap >= options.track_iou) candidates.push_back({t, overlap, d});
    }
  // Equal overlaps keep the order they were collected in: the earlier track first, then the
  // earlier detection.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.overlap > b.overlap; });
  std::vector<bool> track_used(active.size(), false);
  std::vector<bool> detection_used(detections.size(), false);
  for (const auto& c : candidates) {
    if (track_used[c.track] || detection_used[c.detection]) continue;
    track_used[c.track] = detection_used[c.detection] = true;
    const auto& d = detections[c.detection];
    active[c.track].observations.push_back({frame.ts_ms, d.bbox, d.score});
    active[c.track].last_frame = k;
  }
  // New tracks are added only after matching, since track_used covers just the tracks that were
  // open before.
  for (std::size_t d = 0; d < detections.size(); ++d) {
    if (detection_used[d]) continue;
    active.push_back({{{frame.ts_ms, detections[d].bbox, detections[d].score}}, k});
  }
}

}  // namespace

std::vector<FaceTrack> build_tracks(const std::vector<SampledFrame>& frames, const std::vector<std::int64_t>& cuts,
                                    const FacesOptions& options) {
  std::vector<OpenTrack> active;
  std::vector<OpenTrack> finished;
  for (std::uint64_t k = 0; k < frames.size(); ++k) {
    const auto& frame = frames[k];
    if (k > 0 && cut_between(cuts, frames[k - 1].ts_ms, frame.ts_ms))
      close_all(active, finished);
    else
      close_stale(active, finished, k, options.track_max_gap);
    assign(active, frame, k, options);
  }
  close_all(active, finished);
  return finish_tracks(std::move(finished), options);
}

std::vector<std::int64_t> cuts_as_sampled(const std::vector<std::int64_t>& cuts, float sample_fps) {
  std::vector<std::int64_t> out;
  for (const auto cut : cuts) {
    // Gives the first frame number strictly above the cut's position less one half. At 8 frames
    // per second a cut at 1060 ms lies at 8.48 and gives frame 8, while one at 1063 ms lies at
    // 8.504 and gives frame 9.
    const double first = std::floor(static_cast<double>(cut) * static_cast<double>(sample_fps) / 1000.0 - 0.5) + 1.0;
    out.push_back(frame_time_ms(first > 0 ? static_cast<std::uint64_t>(first) : 0, sample_fps));
  }
  // Several cuts can land on one frame. unique removes only neighbours, and cut_between searches
  // by halves, so both need the sorted order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<FaceTrack> finish_tracks(std::vector<OpenTrack> finished, const FacesOptions& options) {
  std::vector<FaceTrack> tracks;
  for (auto& t : finished) {
    if (t.observations.size() < options.min_track_observations) continue;
    FaceTrack track;
    // Numbering by the tracks kept so far leaves no gaps where short ones were dropped.
    track.id = track.person_id = tracks.size();
    track.observations = std::move(t.observations);
    tracks.push_back(std::move(track));
  }
  return tracks;
}

}  // namespace pipeline::faces::track
