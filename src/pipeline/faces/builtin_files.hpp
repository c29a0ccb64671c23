#pragma once
// The built-in face models' files, carried inside the executable:
// MediaPipe's BlazeFace models (front 128 × 128 for near faces, back 256 × 256
// for small ones) with their Apache-2.0 licence, and face-api's
// face-recognition network converted to ONNX with its MIT licence. They are
// written into the assets' models folder on first use, where the inference
// layer opens them.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "error/error.hpp"

namespace pipeline::faces::builtin {

inline constexpr std::string_view kFrontFile = "face_detection_front_128x128_barracuda.onnx";
inline constexpr std::string_view kBackFile = "face_detection_back_256x256_barracuda.onnx";
inline constexpr std::string_view kLicenceFile = "blazeface-LICENSE.txt";
inline constexpr std::string_view kRecognitionFile = "face-api-1.7.15-face_recognition.onnx";
inline constexpr std::string_view kRecognitionLicenceFile = "face-api-LICENSE.txt";

struct File {
  std::string_view name;
  std::span<const std::uint8_t> bytes;
};

// The five files.
std::span<const File> files();

// Writes every file that is missing from `dir` or has another size (whole,
// under a temporary name, then renamed); answers how many it wrote.
error::Result<std::size_t> install(const std::filesystem::path& dir);

}  // namespace pipeline::faces::builtin
