#pragma once
// The active-speaker model runner: the LR-ASD audio-visual network scores a
// batch of consecutive frames of one face, one score per frame, from the
// 112 × 112 grey crops and four MFCC rows of 13 per frame.
//
// Inputs are found by the words "audio" and "video" in their lower-cased
// names, the output by "speak" (else the first output): never fixed names.
// A session serves one call at a time; every worker opens its own.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/ort.hpp"
#include "error/error.hpp"

namespace pipeline::active_speaker::asd {

inline constexpr std::string_view kModelFile = "lr_asd.onnx";
inline constexpr std::size_t kCropSide = 112;
inline constexpr std::size_t kCropBytes = kCropSide * kCropSide;  // 12544
inline constexpr std::size_t kMfccWidth = 13;

struct AsdSession {
  std::string audio_input_name;
  std::string video_input_name;
  std::string output_name;
  config::ort::Session session;
};

// BROLVEK_ASD_DISABLE_GPU: CPU only; BROLVEK_ASD_FORCE_COREML: the GPU was
// chosen; otherwise the calibrated device, else the GPU is tried.
config::ort::GpuMode device_choice();

error::Result<AsdSession> asd_session(const std::filesystem::path& model, unsigned threads, config::ort::GpuMode mode);
// asd_session with the stage's device choice.
error::Result<AsdSession> stage_session(const std::filesystem::path& model, unsigned threads);

// One score per crop, in crop order, as the model gives them.
error::Result<std::vector<float>> asd_scores(AsdSession& session, std::span<const std::vector<std::uint8_t>> crops,
                                             std::span<const float> audio_rows);

// The first input whose lower-cased name contains `word`;
// "LR-ASD model has no '{}' input" otherwise.
error::Result<std::string> find_input(const std::vector<platform::onnx_model::TensorInfo>& inputs,
                                      std::string_view word);

error::AppError ort_error(const error::AppError& runtime);

}  // namespace pipeline::active_speaker::asd
