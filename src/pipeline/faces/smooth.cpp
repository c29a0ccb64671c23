/*
 * Prepares tracks for following and ranking: smooth_path turns uneven observations into an evenly
 * timed, steadied path, and score_primary rates each track against the longest one given. The two
 * are independent of each other, and both read only the observations.
 */
#include "pipeline/faces/smooth.hpp"

#include <algorithm>
#include <cmath>

namespace pipeline::faces::smooth {

namespace {

// Distance from the centre of a unit square to its corner, √0.5.
constexpr float kHalfDiagonal = 0.70710677f;

FaceBox lerp(const FaceBox& a, const FaceBox& b, float f) {
  return {a.x + f * (b.x - a.x), a.y + f * (b.y - a.y), a.w + f * (b.w - a.w), a.h + f * (b.h - a.h)};
}

// Each point is blended with its already smoothed predecessor: at factor 0.5, values 0, 1, 1
// become 0, 0.5, 0.75.
void smooth_forward(std::vector<PathPoint>& points, float factor) {
  for (std::size_t k = 1; k < points.size(); ++k) points[k].bbox = lerp(points[k - 1].bbox, points[k].bbox, factor);
}

}  // namespace

std::vector<PathPoint> smooth_path(const std::vector<FaceObservation>& o, std::int64_t step, float factor) {
  std::vector<PathPoint> path;
  // A step below 1 would keep the loop below from advancing.
  if (step < 1 || o.size() < 2) {
    for (const auto& obs : o) path.push_back({obs.ts_ms, obs.bbox});
    return path;
  }
  const std::size_t n = o.size();
  std::size_t i = 0;
  for (std::int64_t t = o.front().ts_ms; t <= o.back().ts_ms; t += step) {
    while (i + 1 < n && o[i + 1].ts_ms < t) ++i;
    const auto& next = i + 1 < n ? o[i + 1] : o[i];
    // Equal times would divide by zero below.
    if (next.ts_ms == o[i].ts_ms) {
      path.push_back({t, o[i].bbox});
      continue;
    }
    const float f = std::clamp(static_cast<float>(t - o[i].ts_ms) / static_cast<float>(next.ts_ms - o[i].ts_ms),
                               0.0f, 1.0f);
    path.push_back({t, lerp(o[i].bbox, next.bbox, f)});
  }
  // Steps of 200 over 0 to 500 stop at 400, so the end is added.
  if (path.empty() || path.back().ts_ms != o.back().ts_ms) path.push_back({o.back().ts_ms, o.back().bbox});
  smooth_forward(path, factor);
  // The backward pass counters the lag of the forward one.
  std::reverse(path.begin(), path.end());
  smooth_forward(path, factor);
  std::reverse(path.begin(), path.end());
  return path;
}

void score_primary(std::vector<FaceTrack>& tracks) {
  std::size_t longest = 0;
  for (const auto& t : tracks) longest = std::max(longest, t.observations.size());
  const float n_max = static_cast<float>(longest);
  for (auto& t : tracks) {
    const float n = static_cast<float>(t.observations.size());
    float area = 0, centrality = 0, score = 0;
    for (const auto& o : t.observations) {
      area += o.bbox.w * o.bbox.h;
      const float dx = o.bbox.x + o.bbox.w / 2.0f - 0.5f;
      const float dy = o.bbox.y + o.bbox.h / 2.0f - 0.5f;
      centrality += std::max(0.0f, 1.0f - std::sqrt(dx * dx + dy * dy) / kHalfDiagonal);
      score += o.score;
    }
    if (n == 0) {
      t.primary_score = 0;
      continue;
    }
    // Half the longest length, mean area 0.04, centrality 0.8 and confidence 0.9 give 0.5 × 0.2 ×
    // 0.8 × 0.9 = 0.072.
    t.primary_score = (n / n_max) * std::sqrt(area / n) * (centrality / n) * (score / n);
  }
}

}  // namespace pipeline::faces::smooth
