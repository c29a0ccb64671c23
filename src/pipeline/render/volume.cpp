/*
 * Turns a base level and an envelope into ffmpeg filter text: cleaned, ordered points become
 * either one constant gain or a piecewise dB expression over time.
 */
#include "pipeline/render/volume.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "pipeline/expr.hpp"

namespace pipeline::render {

std::vector<EnvelopePoint> finite_points(const std::vector<EnvelopePoint>& points) {
  std::vector<EnvelopePoint> kept;
  for (const auto& p : points)
    if (std::isfinite(p.first) && std::isfinite(p.second)) kept.push_back(p);
  return kept;
}

namespace {

std::vector<EnvelopePoint> merged(std::vector<EnvelopePoint> points) {
  // Stable, so of points at equal times the later input wins below; merging them also keeps the
  // slope's divisor above zero.
  std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<EnvelopePoint> out;
  for (const auto& p : points) {
    if (!out.empty() && std::abs(out.back().first - p.first) < 1e-9) out.back() = p;
    else out.push_back(p);
  }
  return out;
}

}  // namespace

std::string volume_filter(double base_db, std::vector<EnvelopePoint> points) {
  // Filtering comes first because a NaN time would break the ordering the sort needs.
  auto pts = merged(finite_points(points));
  if (pts.empty()) return fmt::format("volume={:.1f}dB", base_db);
  if (pts.size() == 1) return fmt::format("volume={:.1f}dB", base_db + pts[0].second);
  std::vector<std::string> thresholds, pieces;
  pieces.push_back(fmt::format("({:.2f})", pts[0].second));
  for (std::size_t i = 0; i < pts.size(); ++i) {
    thresholds.push_back(fmt::format("{:.3f}", pts[i].first));
    if (i + 1 == pts.size()) break;
    // Points (1, 0) and (3, -6) give slope -3, so t=2 yields -3 dB.
    double slope = (pts[i + 1].second - pts[i].second) / (pts[i + 1].first - pts[i].first);
    pieces.push_back(fmt::format("(({:.2f})+({:.4f})*(t-{:.3f}))", pts[i].second, slope, pts[i].first));
  }
  pieces.push_back(fmt::format("({:.2f})", pts.back().second));
  auto expr = expr::build_piecewise_expr("t", ",", thresholds, pieces, 0, pts.size());
  // Without eval=frame ffmpeg evaluates the expression only once; the quotes keep its commas from
  // splitting the filter chain.
  return fmt::format("volume='pow(10,(({:.2f})+{})/20)':eval=frame", base_db, expr);
}

}  // namespace pipeline::render
