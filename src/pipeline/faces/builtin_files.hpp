#pragma once
// The built-in face detector's files, carried inside the executable:
// MediaPipe's BlazeFace models (front 128 × 128 for near faces, back 256 × 256
// for small ones) and their Apache-2.0 licence. They are written into the
// assets' models folder on first use, where the inference layer opens them.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "error/error.hpp"

namespace pipeline::faces::builtin {

inline constexpr std::string_view kFrontFile = "face_detection_front_128x128_barracuda.onnx";
inline constexpr std::string_view kBackFile = "face_detection_back_256x256_barracuda.onnx";
inline constexpr std::string_view kLicenceFile = "blazeface-LICENSE.txt";

struct File {
  std::string_view name;
  std::span<const std::uint8_t> bytes;
};

// The three files, models first.
std::span<const File> files();

// Writes every file that is missing from `dir` or has another size (whole,
// under a temporary name, then renamed); answers how many it wrote.
error::Result<std::size_t> install(const std::filesystem::path& dir);

}  // namespace pipeline::faces::builtin
