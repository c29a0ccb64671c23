#pragma once
// The voice-gender classifier: one span of raw 16 kHz samples in, the
// probabilities of a male and a female voice out.
//
// With the model file ("voice_gender_ecapa_16k.onnx", two logits, male
// first) the span goes to the network as it is ([1, N]). Without it, a pitch
// estimate stands in: the median fundamental frequency of the span's voiced
// frames (an autocorrelation tracker) mapped through a logistic curve around
// 165 Hz, the usual boundary between male and female speaking voices. A span
// with too few voiced frames cannot be classified.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "config/ort.hpp"
#include "error/error.hpp"

namespace pipeline::diarize::gender {

inline constexpr std::string_view kModelFile = "voice_gender_ecapa_16k.onnx";
inline constexpr std::size_t kMinSamples = 512;  // 32 ms

struct GenderClassifier {
  std::string input_name;
  std::string output_name;
  config::ort::Session session;
};

// The model's classifier, or the pitch stand-in (none).
struct VoiceGender {
  std::optional<GenderClassifier> model;
};

// Diarize errors: "onnxruntime: {}", "gender model has no input", "gender model has no output".
error::Result<GenderClassifier> load_classifier(const std::filesystem::path& model);

// The model file when it exists, else the pitch stand-in (logged once).
error::Result<VoiceGender> open(const std::filesystem::path& model);

// (male, female) probabilities summing to 1.
// "gender: clip too short ({} samples < 512)", "gender: expected 2 logits, got {}",
// "onnxruntime: {}".
error::Result<std::pair<float, float>> classify(GenderClassifier& classifier, std::span<const float> samples);
error::Result<std::pair<float, float>> classify(VoiceGender& voice, std::span<const float> samples);

// Softmax of two logits in single precision, the larger one subtracted first.
std::pair<float, float> softmax(float a, float b);

// The pitch stand-in (the median pitch of pitch.hpp). "gender: no voiced
// speech in the clip" when fewer than 10 frames are voiced.
error::Result<std::pair<float, float>> classify_by_pitch(std::span<const float> samples);

}  // namespace pipeline::diarize::gender
