#pragma once
// A sampled frame as the face models read it: packed RGB rows of
// width × height pixels.
#include <cstdint>
#include <span>

#include "error/error.hpp"

namespace pipeline::faces {

struct FrameSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const FrameSize&) const = default;
};

struct FrameView {
  std::span<const std::uint8_t> rgb;
  FrameSize size;
};

// Faces error "frame is {} bytes, expected {} for {}x{} rgb24" unless the
// frame holds exactly its pixels.
error::Result<void> check_frame(const FrameView& frame);

// A frame in the proportions width ÷ height = `aspect` (1 when it is not a
// usable number) whose short side, or with `long_side` its long side, is
// `side` pixels; the other side even.
FrameSize proportional_size(float aspect, std::uint32_t side, bool long_side = false);

}  // namespace pipeline::faces
