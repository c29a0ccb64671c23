#pragma once
// Face alignment: a detected face cut out of the square sampled frame as a
// 112 × 112 picture in a fixed pose, by a least-squares similarity fit of its
// five landmarks onto a reference template, or, without usable landmarks, by
// a square crop around the box. The frame's aspect ratio undoes the squeeze
// of the square frame. Output: planes red, green, blue of 112 rows, values
// 0..255 interpolated.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pipeline/faces/frame.hpp"
#include "pipeline/faces/model.hpp"

namespace pipeline::faces::align {

inline constexpr int kSide = 112;
inline constexpr std::size_t kAlignedSize = 3 * kSide * kSide;

std::vector<float> align_face(std::span<const std::uint8_t> frame, std::uint32_t side, const FaceBox& box,
                              const std::optional<Landmarks>& landmarks, float aspect);

// The same on a frame of any size whose picture has the proportions `aspect`
// (width ÷ height; a frame in those proportions is not squeezed at all).
std::vector<float> align_face(const FrameView& frame, const FaceBox& box, const std::optional<Landmarks>& landmarks,
                              float aspect);

// Aligned on the eyes and the mouth corners only: the nose tip moves sideways
// as the head turns, the eyes and the mouth much less.
std::vector<float> align_on_eyes_and_mouth(const FrameView& frame, const FaceBox& box,
                                           const std::optional<Landmarks>& landmarks, float aspect);

// One channel of the frame, interpolated at (x, y), already clamped to the frame.
float sample_bilinear(std::span<const std::uint8_t> frame, std::uint32_t side, int channel, float x, float y);
float sample_bilinear(const FrameView& frame, int channel, float x, float y);

}  // namespace pipeline::faces::align
