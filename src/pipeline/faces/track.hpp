#pragma once
// The face tracker: detections on consecutive sampled frames linked into
// tracks by the overlap of each detection with a track's last box, greedily
// and one to one. A cut between two frames ends every open track; a track
// unseen for more than `track_max_gap` frames ends; tracks seen on fewer
// than `min_track_observations` frames are dropped. Tracks are numbered in
// the order they closed.
#include <cstdint>
#include <vector>

#include "pipeline/faces/model.hpp"
#include "pipeline/faces/stream.hpp"

namespace pipeline::faces::track {

// An open or closed track while tracking.
struct OpenTrack {
  std::vector<FaceObservation> observations;
  std::uint64_t last_frame = 0;
};

// `frames` in ascending time; `cuts` ascending, unique.
std::vector<FaceTrack> build_tracks(const std::vector<SampledFrame>& frames, const std::vector<std::int64_t>& cuts,
                                    const FacesOptions& options);

// The sampled frame that first shows each cut, as its time on the sampling
// grid (ascending, unique): a frame sampled at t shows the video's last
// frame before t + half a sample, so a cut up to that much after t is
// already on it. Tracks end there, not a frame later.
std::vector<std::int64_t> cuts_as_sampled(const std::vector<std::int64_t>& cuts, float sample_fps);

// Drops short tracks and numbers the rest 0, 1, 2, ... (id = person_id).
std::vector<FaceTrack> finish_tracks(std::vector<OpenTrack> finished, const FacesOptions& options);

}  // namespace pipeline::faces::track
