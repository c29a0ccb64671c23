/*
 * Checks that a frame's byte count matches its size, and works out frame sizes for a given aspect.
 */
#include "pipeline/faces/frame.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

namespace pipeline::faces {

error::Result<void> check_frame(const FrameView& frame) {
  // Widened before multiplying, so large sizes do not wrap at 32 bits; a zero-sized frame is
  // refused too.
  const std::size_t expected = static_cast<std::size_t>(frame.size.width) * frame.size.height * 3;
  if (frame.rgb.size() != expected || expected == 0)
    return error::fail(error::faces(fmt::format("frame is {} bytes, expected {} for {}x{} rgb24", frame.rgb.size(),
                                                expected, frame.size.width, frame.size.height)));
  return {};
}

FrameSize proportional_size(float aspect, std::uint32_t side, bool long_side) {
  // Clamping keeps extreme aspects from producing a huge or vanishing side.
  const float a = std::isfinite(aspect) && aspect > 0.01f ? std::clamp(aspect, 0.1f, 10.0f) : 1.0f;
  const float s = static_cast<float>(side);
  auto even = [](float v) { return std::max<std::uint32_t>(2, static_cast<std::uint32_t>(std::lround(v / 2.0f)) * 2); };
  // The other side is the short one scaled up, or the long one scaled down.
  const bool landscape = a >= 1.0f;
  const float other = long_side ? (landscape ? s / a : s * a) : (landscape ? s * a : s / a);
  // An aspect of 16:9 with a long side of 640 gives 640 × 360; 9:16 gives 360 × 640.
  if (landscape == !long_side) return {even(other), side};
  return {side, even(other)};
}

}  // namespace pipeline::faces
