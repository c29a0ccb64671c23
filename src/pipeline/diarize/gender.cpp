#include "pipeline/diarize/gender.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

namespace pipeline::diarize::gender {

namespace {

error::AppError runtime_error(const error::AppError& e) { return error::diarize("onnxruntime: " + e.text); }

constexpr std::size_t kRate = 16000;
constexpr std::size_t kFrame = 640;  // 40 ms: two periods of the lowest pitch looked for
constexpr std::size_t kHop = 320;    // 20 ms
constexpr std::size_t kMinLag = kRate / 400;  // 400 Hz
constexpr std::size_t kMaxLag = kRate / 60;   // 60 Hz
constexpr float kVoicedCorrelation = 0.6f;
// A frame quieter than this fraction of the span's loudest frame is a pause.
constexpr float kPauseLevel = 0.1f;
// The male/female boundary and how sharply the probability turns around it.
constexpr float kBoundaryHz = 165.0f;
constexpr float kSlopeHz = 12.0f;

double frame_energy(std::span<const float> frame) {
  double sum = 0.0;
  for (float v : frame) sum += static_cast<double>(v) * v;
  return sum;
}

// The period (in samples) of one frame, or none when it is not voiced. Takes
// the shortest lag whose normalised correlation comes within 10% of the best,
// so a period's multiples (an octave too low) do not win.
std::optional<double> frame_period(std::span<const float> frame) {
  const std::size_t n = frame.size();
  std::vector<double> r(kMaxLag + 1, 0.0);
  double best = 0.0;
  for (std::size_t lag = kMinLag; lag <= kMaxLag; ++lag) {
    double dot = 0.0, e0 = 0.0, e1 = 0.0;
    for (std::size_t i = 0; i + lag < n; ++i) {
      dot += static_cast<double>(frame[i]) * frame[i + lag];
      e0 += static_cast<double>(frame[i]) * frame[i];
      e1 += static_cast<double>(frame[i + lag]) * frame[i + lag];
    }
    r[lag] = (e0 > 0.0 && e1 > 0.0) ? dot / std::sqrt(e0 * e1) : 0.0;
    best = std::max(best, r[lag]);
  }
  if (best < kVoicedCorrelation) return std::nullopt;
  for (std::size_t lag = kMinLag + 1; lag < kMaxLag; ++lag) {
    if (r[lag] < 0.9 * best || r[lag] < r[lag - 1] || r[lag] < r[lag + 1]) continue;
    // Parabolic interpolation around the peak for a fractional period.
    const double a = r[lag - 1], b = r[lag], c = r[lag + 1];
    const double denom = a - 2.0 * b + c;
    const double shift = denom != 0.0 ? 0.5 * (a - c) / denom : 0.0;
    return static_cast<double>(lag) + std::clamp(shift, -0.5, 0.5);
  }
  return std::nullopt;
}

}  // namespace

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
  return GenderClassifier{session.inputs.front().name, session.outputs.front().name, std::move(session)};
}

error::Result<VoiceGender> open(const std::filesystem::path& model) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(model, ec)) {
    auto classifier = load_classifier(model);
    if (!classifier) return error::fail(std::move(classifier.error()));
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
  if (values->size() < 2)
    return error::fail(error::diarize(fmt::format("gender: expected 2 logits, got {}", values->size())));
  return softmax((*values)[0], (*values)[1]);
}

std::optional<float> median_pitch(std::span<const float> samples, std::size_t min_voiced) {
  if (samples.size() < kFrame) return std::nullopt;
  double loudest = 0.0;
  for (std::size_t at = 0; at + kFrame <= samples.size(); at += kHop)
    loudest = std::max(loudest, frame_energy(samples.subspan(at, kFrame)));
  if (!(loudest > 0.0)) return std::nullopt;
  std::vector<float> pitches;
  for (std::size_t at = 0; at + kFrame <= samples.size(); at += kHop) {
    const auto frame = samples.subspan(at, kFrame);
    if (frame_energy(frame) < kPauseLevel * loudest) continue;
    if (auto period = frame_period(frame)) pitches.push_back(static_cast<float>(kRate / *period));
  }
  if (pitches.size() < std::max<std::size_t>(min_voiced, 1)) return std::nullopt;
  const auto mid = pitches.begin() + static_cast<std::ptrdiff_t>(pitches.size() / 2);
  std::nth_element(pitches.begin(), mid, pitches.end());
  return *mid;
}

error::Result<std::pair<float, float>> classify_by_pitch(std::span<const float> samples) {
  const auto pitch = median_pitch(samples);
  if (!pitch) return error::fail(error::diarize("gender: no voiced speech in the clip"));
  const float female = 1.0f / (1.0f + std::exp(-(*pitch - kBoundaryHz) / kSlopeHz));
  return std::pair{1.0f - female, female};
}

error::Result<std::pair<float, float>> classify(VoiceGender& voice, std::span<const float> samples) {
  if (voice.model) return classify(*voice.model, samples);
  return classify_by_pitch(samples);
}

}  // namespace pipeline::diarize::gender
