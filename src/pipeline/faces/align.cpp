/*
 * Cuts a face out of a frame by working backwards: for each pixel of the 112 × 112 output it
 * computes a position in the frame and samples there. The public functions choose which landmarks
 * count, fit_and_sample derives the mapping from them, and box_crop takes over when there are no
 * landmarks or the fit is degenerate. Both paths write through sample_pixel, which clamps the
 * position before sample_bilinear reads the frame.
 */
#include "pipeline/faces/align.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace pipeline::faces::align {

namespace {

// The reference template.
constexpr std::array<float, 5> kTemplateX = {38.2946f, 73.5318f, 56.0252f, 41.5493f, 70.7299f};
constexpr std::array<float, 5> kTemplateY = {51.6963f, 51.5014f, 71.7366f, 92.3655f, 92.2041f};
constexpr std::array<std::size_t, 5> kAllPoints = {0, 1, 2, 3, 4};
// Leaves out index 2, the nose tip.
constexpr std::array<std::size_t, 4> kEyesAndMouth = {0, 1, 3, 4};

// How a frame maps onto the picture: fractions times (height × aspect,
// height) give positions in the picture's true proportions; a true x times
// `x_scale` is the frame's column.
struct Geometry {
  float width, height, aspect, x_scale;
};

Geometry geometry_of(const FrameView& frame, float aspect) {
  // An aspect of zero or less becomes 0.001, so it cannot make the divisor of x_scale zero or
  // negative.
  const float a = aspect >= 0.001f ? aspect : 0.001f;  // NaN fails the test too
  const float w = static_cast<float>(frame.size.width), h = static_cast<float>(frame.size.height);
  // A 640 × 640 frame of a 16:9 picture has x_scale 0.5625: the true width of about 1137.8 maps
  // back to column 640.
  return {w, h, a, w / (h * a)};
}

void sample_pixel(const FrameView& frame, const Geometry& g, float x, float y, std::vector<float>& out,
                  std::size_t at) {
  constexpr std::size_t plane = kSide * kSide;
  // Positions outside the frame repeat its edge pixels. The frame needs at least one pixel each
  // way, since std::clamp requires an upper bound not below the lower.
  x = std::clamp(x, 0.0f, g.width - 1.0f);
  y = std::clamp(y, 0.0f, g.height - 1.0f);
  for (int c = 0; c < 3; ++c) out[c * plane + at] = sample_bilinear(frame, c, x, y);
}

// The side comes from the box's height alone; its width only helps to find the centre. A box.h of
// 0.25 in a 640-row frame gives 0.3 × 640 = 192 rows, and with x_scale 0.5625 the crop is 108
// columns wide, which is square in true proportions.
void box_crop(const FrameView& frame, const Geometry& g, const FaceBox& box, std::vector<float>& out) {
  const float crop_h = std::max(std::min(1.2f * box.h, 1.0f) * g.height, 1.0f);
  const float crop_w = std::max(crop_h * g.x_scale, 1.0f);
  const float left = (box.x + box.w / 2.0f) * g.width - crop_w / 2.0f;
  const float top = (box.y + box.h / 2.0f) * g.height - crop_h / 2.0f;
  for (int r = 0; r < kSide; ++r) {
    // The half steps line up pixel centres: with a crop of 112 rows and top 0, output row 0 reads
    // exactly frame row 0.
    const float y = (static_cast<float>(r) + 0.5f) / kSide * crop_h + top - 0.5f;
    for (int k = 0; k < kSide; ++k) {
      const float x = (static_cast<float>(k) + 0.5f) / kSide * crop_w + left - 0.5f;
      sample_pixel(frame, g, x, y, out, static_cast<std::size_t>(r) * kSide + k);
    }
  }
}

// Least-squares similarity of the chosen template points onto the chosen
// landmarks, then the 112 × 112 picture it maps; the box crop when the fit
// is degenerate.
template <std::size_t N>
std::vector<float> fit_and_sample(const FrameView& frame, const FaceBox& box, const Landmarks& landmarks, float aspect,
                                  const std::array<std::size_t, N>& points) {
  std::vector<float> out(kAlignedSize, 0.0f);
  const Geometry g = geometry_of(frame, aspect);
  float sx[N], sy[N], mean_x = 0, mean_y = 0, t_mean_x = 0, t_mean_y = 0;
  for (std::size_t k = 0; k < N; ++k) {
    // Landmarks are fractions of the frame. x is stretched to true proportions first, because a
    // similarity scales both axes alike and could not absorb the squeeze.
    sx[k] = landmarks[points[k]].x * g.height * g.aspect;
    sy[k] = landmarks[points[k]].y * g.height;
    mean_x += sx[k] / static_cast<float>(N);
    mean_y += sy[k] / static_cast<float>(N);
    t_mean_x += kTemplateX[points[k]] / static_cast<float>(N);
    t_mean_y += kTemplateY[points[k]] / static_cast<float>(N);
  }
  float dot = 0, cross = 0, sum_squares = 0;
  for (std::size_t k = 0; k < N; ++k) {
    const float qx = kTemplateX[points[k]] - t_mean_x, qy = kTemplateY[points[k]] - t_mean_y;
    const float px = sx[k] - mean_x, py = sy[k] - mean_y;
    dot += qx * px + qy * py;
    cross += qx * py - qy * px;
    sum_squares += qx * qx + qy * qy;
  }
  // A is scale × cosine and C scale × sine of the rotation. An upright face twice the template's
  // size gives A = 2 and C = 0.
  const float A = dot / sum_squares;
  const float C = cross / sum_squares;
  // Landmarks that all coincide give A and C of about 0, which would map the whole output onto one
  // point; landmarks with NaN fail the finite test.
  if (!std::isfinite(A) || !std::isfinite(C) || A * A + C * C <= std::numeric_limits<float>::epsilon()) {
    box_crop(frame, g, box, out);
    return out;
  }
  // The shift that carries the template's mean point onto the landmarks' mean point.
  const float tx = mean_x - (A * t_mean_x - C * t_mean_y);
  const float ty = mean_y - (C * t_mean_x + A * t_mean_y);
  for (int u = 0; u < kSide; ++u) {
    for (int i = 0; i < kSide; ++i) {
      const float fi = static_cast<float>(i), fu = static_cast<float>(u);
      // Maps template to frame, so each output pixel is filled exactly once. Only x needs x_scale,
      // as y is already in frame rows.
      sample_pixel(frame, g, (A * fi - C * fu + tx) * g.x_scale, C * fi + A * fu + ty, out,
                   static_cast<std::size_t>(u) * kSide + i);
    }
  }
  return out;
}

}  // namespace

float sample_bilinear(const FrameView& frame, int channel, float x, float y) {
  const int x0 = static_cast<int>(std::floor(x));
  const int y0 = static_cast<int>(std::floor(y));
  // On the last column or row the neighbour is the pixel itself, which keeps the read inside the
  // frame.
  const int x1 = std::min(x0 + 1, static_cast<int>(frame.size.width) - 1);
  const int y1 = std::min(y0 + 1, static_cast<int>(frame.size.height) - 1);
  const float fx = x - static_cast<float>(x0);
  const float fy = y - static_cast<float>(y0);
  auto p = [&](int px, int py) {
    // The frame is interleaved, three bytes per pixel, unlike the separate planes of the output.
    return static_cast<float>(frame.rgb[(static_cast<std::size_t>(py) * frame.size.width + px) * 3 + channel]);
  };
  const float top = p(x0, y0) + (p(x1, y0) - p(x0, y0)) * fx;
  const float bottom = p(x0, y1) + (p(x1, y1) - p(x0, y1)) * fx;
  return top + (bottom - top) * fy;
}

float sample_bilinear(std::span<const std::uint8_t> frame, std::uint32_t side, int channel, float x, float y) {
  return sample_bilinear(FrameView{frame, {side, side}}, channel, x, y);
}

std::vector<float> align_face(const FrameView& frame, const FaceBox& box, const std::optional<Landmarks>& landmarks,
                              float aspect) {
  if (landmarks) return fit_and_sample(frame, box, *landmarks, aspect, kAllPoints);
  std::vector<float> out(kAlignedSize, 0.0f);
  box_crop(frame, geometry_of(frame, aspect), box, out);
  return out;
}

std::vector<float> align_face(std::span<const std::uint8_t> frame, std::uint32_t side, const FaceBox& box,
                              const std::optional<Landmarks>& landmarks, float aspect) {
  return align_face(FrameView{frame, {side, side}}, box, landmarks, aspect);
}

std::vector<float> align_on_eyes_and_mouth(const FrameView& frame, const FaceBox& box,
                                           const std::optional<Landmarks>& landmarks, float aspect) {
  if (landmarks) return fit_and_sample(frame, box, *landmarks, aspect, kEyesAndMouth);
  // There are no landmarks at this point, so align_face ends in the box crop.
  return align_face(frame, box, landmarks, aspect);
}

}  // namespace pipeline::faces::align
