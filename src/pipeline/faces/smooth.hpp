#pragma once
// Track paths and primary scores: a track's observations resampled onto a
// regular time grid and smoothed forward and backward, and each track's
// contribution to choosing the video's main subject (long, large, central,
// confident faces score high).
#include <cstdint>
#include <vector>

#include "pipeline/faces/model.hpp"

namespace pipeline::faces::smooth {

std::vector<PathPoint> smooth_path(const std::vector<FaceObservation>& observations, std::int64_t step_ms,
                                   float factor);

// Sets every track's primary_score, relative to the longest track of the run.
void score_primary(std::vector<FaceTrack>& tracks);

}  // namespace pipeline::faces::smooth
