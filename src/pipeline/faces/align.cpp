#include "pipeline/faces/align.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pipeline::faces::align {

namespace {

// The reference template, centred on its mean (56.02616, 71.90078).
constexpr float kMeanX = 56.02616f;
constexpr float kMeanY = 71.90078f;
constexpr float kTemplateX[5] = {38.2946f, 73.5318f, 56.0252f, 41.5493f, 70.7299f};
constexpr float kTemplateY[5] = {51.6963f, 51.5014f, 71.7366f, 92.3655f, 92.2041f};
constexpr float kSumSquares = 2702.0474f;

float clamp_to(float v, std::uint32_t side) { return std::clamp(v, 0.0f, static_cast<float>(side - 1)); }

void sample_pixel(std::span<const std::uint8_t> frame, std::uint32_t side, float x, float y, std::vector<float>& out,
                  std::size_t at) {
  constexpr std::size_t plane = kSide * kSide;
  x = clamp_to(x, side);
  y = clamp_to(y, side);
  for (int c = 0; c < 3; ++c) out[c * plane + at] = sample_bilinear(frame, side, c, x, y);
}

void box_crop(std::span<const std::uint8_t> frame, std::uint32_t side, const FaceBox& box, float a,
              std::vector<float>& out) {
  const float fside = static_cast<float>(side);
  const float crop_h = std::max(std::min(1.2f * box.h, 1.0f) * fside, 1.0f);
  const float crop_w = std::max(crop_h / a, 1.0f);
  const float left = (box.x + box.w / 2.0f) * fside - crop_w / 2.0f;
  const float top = (box.y + box.h / 2.0f) * fside - crop_h / 2.0f;
  for (int r = 0; r < kSide; ++r) {
    const float y = (static_cast<float>(r) + 0.5f) / kSide * crop_h + top - 0.5f;
    for (int k = 0; k < kSide; ++k) {
      const float x = (static_cast<float>(k) + 0.5f) / kSide * crop_w + left - 0.5f;
      sample_pixel(frame, side, x, y, out, static_cast<std::size_t>(r) * kSide + k);
    }
  }
}

}  // namespace

float sample_bilinear(std::span<const std::uint8_t> frame, std::uint32_t side, int channel, float x, float y) {
  const int x0 = static_cast<int>(std::floor(x));
  const int y0 = static_cast<int>(std::floor(y));
  const int last = static_cast<int>(side) - 1;
  const int x1 = std::min(x0 + 1, last);
  const int y1 = std::min(y0 + 1, last);
  const float fx = x - static_cast<float>(x0);
  const float fy = y - static_cast<float>(y0);
  auto p = [&](int px, int py) {
    return static_cast<float>(frame[(static_cast<std::size_t>(py) * side + px) * 3 + channel]);
  };
  const float top = p(x0, y0) + (p(x1, y0) - p(x0, y0)) * fx;
  const float bottom = p(x0, y1) + (p(x1, y1) - p(x0, y1)) * fx;
  return top + (bottom - top) * fy;
}

std::vector<float> align_face(std::span<const std::uint8_t> frame, std::uint32_t side, const FaceBox& box,
                              const std::optional<Landmarks>& landmarks, float aspect) {
  std::vector<float> out(kAlignedSize, 0.0f);
  const float a = aspect >= 0.001f ? aspect : 0.001f;  // NaN fails the test too
  if (!landmarks) {
    box_crop(frame, side, box, a, out);
    return out;
  }
  const float fside = static_cast<float>(side);
  float sx[5], sy[5], mean_x = 0, mean_y = 0;
  for (int k = 0; k < 5; ++k) {
    sx[k] = (*landmarks)[k].x * fside * a;
    sy[k] = (*landmarks)[k].y * fside;
    mean_x += sx[k] / 5.0f;
    mean_y += sy[k] / 5.0f;
  }
  float dot = 0, cross = 0;
  for (int k = 0; k < 5; ++k) {
    const float qx = kTemplateX[k] - kMeanX, qy = kTemplateY[k] - kMeanY;
    const float px = sx[k] - mean_x, py = sy[k] - mean_y;
    dot += qx * px + qy * py;
    cross += qx * py - qy * px;
  }
  const float A = dot / kSumSquares;
  const float C = cross / kSumSquares;
  if (!std::isfinite(A) || !std::isfinite(C) || A * A + C * C <= std::numeric_limits<float>::epsilon()) {
    box_crop(frame, side, box, a, out);
    return out;
  }
  const float tx = mean_x - (A * kMeanX - C * kMeanY);
  const float ty = mean_y - (C * kMeanX + A * kMeanY);
  for (int u = 0; u < kSide; ++u) {
    for (int i = 0; i < kSide; ++i) {
      const float fi = static_cast<float>(i), fu = static_cast<float>(u);
      sample_pixel(frame, side, (A * fi - C * fu + tx) / a, C * fi + A * fu + ty, out,
                   static_cast<std::size_t>(u) * kSide + i);
    }
  }
  return out;
}

}  // namespace pipeline::faces::align
