/*
 * Gives a span of speech a (male, female) probability pair, from a network or from its median
 * pitch. open makes that choice by whether the model file exists and records it in the
 * VoiceGender, which the classify overload taking one then follows for each span. Failures on
 * either path come back as diarize errors.
 */
#include "pipeline/diarize/gender.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include "error/try.hpp"
#include "pipeline/diarize/pitch.hpp"

namespace pipeline::diarize::gender {

namespace {

error::AppError runtime_error(const error::AppError& e) { return error::diarize("onnxruntime: " + e.text); }

// The male/female boundary and how sharply the probability turns around it.
constexpr float kBoundaryHz = 165.0f;
constexpr float kSlopeHz = 12.0f;

}  // namespace

// Subtracting the larger logit makes the largest exponent 0, so exp cannot overflow: 100 and 98
// become 1 and 0.135, giving about 0.88 and 0.12. A NaN logit still makes both results NaN.
std::pair<float, float> softmax(float a, float b) {
  const float m = std::fmax(a, b);  // a NaN argument yields the other one
  const float ea = std::exp(a - m);
  const float eb = std::exp(b - m);
  return {ea / (ea + eb), eb / (ea + eb)};
}

error::Result<GenderClassifier> load_classifier(const std::filesystem::path& model) {
  auto opened = config::ort::open_session(model, std::nullopt, config::ort::GpuMode::CpuOnly, {});
  if (!opened) return error::fail(runtime_error(opened.error()));
  auto& session = opened->session;
  if (session.inputs.empty()) return error::fail(error::diarize("gender model has no input"));
  if (session.outputs.empty()) return error::fail(error::diarize("gender model has no output"));
  // Braced initialisers run left to right, so both names are read before the session is moved
  // from; the move must stay last.
  return GenderClassifier{session.inputs.front().name, session.outputs.front().name, std::move(session)};
}

// A file that exists but fails to load is an error, not a reason to fall back to pitch.
error::Result<VoiceGender> open(const std::filesystem::path& model) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(model, ec)) {
    BROLVEK_TRY(classifier, load_classifier(model));
    return VoiceGender{std::move(*classifier)};
  }
  static std::once_flag logged;
  std::call_once(logged, [] {
    std::fprintf(stderr, "diarize: no voice_gender_ecapa_16k.onnx; voice gender comes from the median pitch in its "
                         "place\n");
  });
  return VoiceGender{};
}

error::Result<std::pair<float, float>> classify(GenderClassifier& classifier, std::span<const float> samples) {
  if (samples.size() < kMinSamples)
    return error::fail(error::diarize(fmt::format("gender: clip too short ({} samples < {})", samples.size(), kMinSamples)));
  auto tensor = platform::inference::float_tensor({1, static_cast<std::int64_t>(samples.size())},
                                                  std::vector<float>(samples.begin(), samples.end()));
  if (!tensor) return error::fail(runtime_error(tensor.error()));
  const platform::inference::NamedTensor inputs[] = {{classifier.input_name, std::move(*tensor)}};
  const std::string wanted[] = {classifier.output_name};
  auto outputs = platform::inference::run(classifier.session, inputs, wanted);
  if (!outputs) return error::fail(runtime_error(outputs.error()));
  if (outputs->empty()) return error::fail(error::diarize("onnxruntime: no output named " + classifier.output_name));
  auto values = platform::inference::float_values(outputs->front());
  if (!values) return error::fail(runtime_error(values.error()));
  // Further values are ignored; only the first two are read.
  if (values->size() < 2)
    return error::fail(error::diarize(fmt::format("gender: expected 2 logits, got {}", values->size())));
  return softmax((*values)[0], (*values)[1]);
}

// Has no length check of its own: ten voiced frames of 640 samples, 320 apart, already need at
// least 3520 samples (0.22 s).
error::Result<std::pair<float, float>> classify_by_pitch(std::span<const float> samples) {
  const auto hz = pitch::median_pitch(samples);
  if (!hz) return error::fail(error::diarize("gender: no voiced speech in the clip"));
  // At 165 Hz both sides get 0.5; 177 Hz, one slope higher, gives about 0.73 female, and 153 Hz
  // about 0.27.
  const float female = 1.0f / (1.0f + std::exp(-(*hz - kBoundaryHz) / kSlopeHz));
  return std::pair{1.0f - female, female};
}

// A failed model run is returned as it is; the pitch estimate is not tried after it.
error::Result<std::pair<float, float>> classify(VoiceGender& voice, std::span<const float> samples) {
  if (voice.model) return classify(*voice.model, samples);
  return classify_by_pitch(samples);
}

}  // namespace pipeline::diarize::gender
