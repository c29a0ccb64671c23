#pragma once
// The built-in face descriptor: face-api's face-recognition network (a
// ResNet trained on real faces, converted to ONNX at setup) fed a 150 × 150
// chip of the face. Two faces of one person give descriptors less than 0.6
// apart in Euclidean distance, faces of two people more.
//
// The chip is cut as face-api cuts it from its own landmarks: a square whose
// side is the mean distance from the eyes to the mouth ÷ 0.45, centred
// across on the middle of the eyes and the mouth and with that middle 43% of
// the way down; here it is also turned so that the eyes lie level.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "config/ort.hpp"
#include "error/error.hpp"
#include "pipeline/faces/frame.hpp"
#include "pipeline/faces/model.hpp"

namespace pipeline::faces::recognition {

inline constexpr int kChipSide = 150;
inline constexpr std::size_t kChipSize = 3 * kChipSide * kChipSide;
inline constexpr std::size_t kDescriptorSize = 128;

struct Recogniser {
  std::string input_name;
  std::string output_name;
  config::ort::Session session;
};

error::Result<Recogniser> load_recogniser(const std::filesystem::path& model, std::optional<unsigned> threads);

// Planes red, green, blue of 150 rows, values 0..255 interpolated; none when
// the landmarks give no usable square (eyes on the mouth, not numbers).
std::optional<std::vector<float>> face_chip(const FrameView& frame, const Landmarks& landmarks, float aspect);

// The network's descriptor of a chip as `face_chip` makes it.
error::Result<std::vector<float>> describe_chip(Recogniser& recogniser, std::vector<float> chip);

// The descriptor of the face; without usable landmarks, of the chip that
// `fallback` (points placed from the box) gives.
error::Result<std::vector<float>> describe(Recogniser& recogniser, const FrameView& frame,
                                           const std::optional<Landmarks>& landmarks, const Landmarks& fallback,
                                           float aspect);

}  // namespace pipeline::faces::recognition
