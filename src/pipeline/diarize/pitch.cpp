#include "pipeline/diarize/pitch.hpp"

#include <algorithm>
#include <cmath>

namespace pipeline::diarize::pitch {

namespace {

constexpr std::size_t kRate = 16000;
constexpr std::size_t kMinLag = kRate / 400;  // 400 Hz
constexpr std::size_t kMaxLag = kRate / 60;   // 60 Hz
constexpr float kVoicedCorrelation = 0.6f;
// A frame quieter than this fraction of the span's loudest frame is a pause.
constexpr float kPauseLevel = 0.1f;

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

std::vector<VoicedFrame> voiced_frames(std::span<const float> samples) {
  std::vector<VoicedFrame> voiced;
  double loudest = 0.0;
  for (std::size_t at = 0; at + kFrame <= samples.size(); at += kHop)
    loudest = std::max(loudest, frame_energy(samples.subspan(at, kFrame)));
  if (!(loudest > 0.0)) return voiced;
  for (std::size_t at = 0; at + kFrame <= samples.size(); at += kHop) {
    const auto frame = samples.subspan(at, kFrame);
    if (frame_energy(frame) < kPauseLevel * loudest) continue;
    if (auto period = frame_period(frame)) voiced.push_back({at, static_cast<float>(kRate / *period)});
  }
  return voiced;
}

std::optional<float> median_pitch(std::span<const float> samples, std::size_t min_voiced) {
  std::vector<float> pitches;
  for (const auto& frame : voiced_frames(samples)) pitches.push_back(frame.hz);
  if (pitches.size() < std::max<std::size_t>(min_voiced, 1)) return std::nullopt;
  const auto mid = pitches.begin() + static_cast<std::ptrdiff_t>(pitches.size() / 2);
  std::nth_element(pitches.begin(), mid, pitches.end());
  return *mid;
}

}  // namespace pipeline::diarize::pitch
