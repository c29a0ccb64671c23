#pragma once
// The level of one sound layer of a render as an ffmpeg "volume" filter: a
// base gain in dB plus an optional envelope, linear in dB between its points
// and held before the first and after the last. Envelope times are seconds
// from the layer's own start (ffmpeg's `t` after the layer is trimmed).
#include <string>
#include <utility>
#include <vector>

namespace pipeline::render {

// (time in seconds, level offset in dB)
using EnvelopePoint = std::pair<double, double>;

// The points whose time and level are both finite, in input order.
std::vector<EnvelopePoint> finite_points(const std::vector<EnvelopePoint>& points);

// "volume=-25.0dB" without an envelope, the sum of base and the point's level
// with one point, else "volume='pow(10,((base)+<piecewise>)/20)':eval=frame".
// Points are sorted by time; points closer than 1e-9 s collapse to the later one.
std::string volume_filter(double base_db, std::vector<EnvelopePoint> points);

}  // namespace pipeline::render
