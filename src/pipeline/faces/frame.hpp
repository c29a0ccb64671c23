#pragma once
// A sampled frame as the face models read it: packed RGB rows of
// width × height pixels.
#include <cstdint>
#include <span>

namespace pipeline::faces {

struct FrameSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const FrameSize&) const = default;
};

struct FrameView {
  std::span<const std::uint8_t> rgb;
  FrameSize size;
};

}  // namespace pipeline::faces
