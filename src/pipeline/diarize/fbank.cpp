/*
 * Turns a span of samples into rows of log mel energies. build_tables works out the filter weights
 * and the window, which the frame code then only reads. log_energies runs each frame from
 * reflected samples through window and FFT to filter sums; compute adds the one step that needs
 * the whole span, the mean removal.
 */
#include "pipeline/diarize/fbank.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace pipeline::diarize::fbank {

namespace {

constexpr float kLowHz = 20.0f;
constexpr float kHighHz = 7600.0f;
constexpr float kPreEmphasis = 0.97f;
constexpr float kEnergyFloor = 1.1920929e-7f;  // 2^-23, single-precision epsilon

// Evaluated in single precision, in this order, to match the trained features.
float mel(float hz) { return 1127.0f * std::log(1.0f + hz / 700.0f); }

// A Hann curve raised to 0.85; dividing by kWindowLength - 1 makes it symmetric, with zero weight
// on the first and last sample.
std::array<float, kWindowLength> povey_window() {
  std::array<float, kWindowLength> w{};
  const double denom = static_cast<double>(kWindowLength - 1);
  for (std::size_t n = 0; n < kWindowLength; ++n) {
    const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / denom);
    w[n] = static_cast<float>(std::pow(hann, 0.85));
  }
  return w;
}

// 80 overlapping triangles need 82 evenly spaced mel points, hence 81 steps; the centre of filter
// m is the left edge of filter m + 1. Weights are linear in mel, not in Hz. The last bin, 8000 Hz,
// lies above the top edge and gets no weight.
std::vector<std::array<float, kBins>> mel_banks() {
  const float low = mel(kLowHz);
  const float high = mel(kHighHz);
  const float step = (high - low) / static_cast<float>(kFilters + 1);
  std::vector<std::array<float, kBins>> banks(kFilters);
  for (std::size_t m = 0; m < kFilters; ++m) {
    const float left = static_cast<float>(m) * step + low;
    const float centre = static_cast<float>(m + 1) * step + low;
    const float right = static_cast<float>(m + 2) * step + low;
    for (std::size_t k = 0; k < kBins; ++k) {
      const float b = mel(static_cast<float>(k) * 31.25f);
      float weight = 0.0f;
      if (left < b && b < right) weight = b <= centre ? (b - left) / (centre - left) : (right - b) / (right - centre);
      banks[m][k] = weight;
    }
  }
  return banks;
}

// Positions outside the span mirror back in, as often as needed (spans shorter
// than a window can reflect off both ends).
std::size_t reflect(long long p, long long n) {
  while (p < 0 || p >= n) p = p < 0 ? -p - 1 : 2 * n - 1 - p;
  return static_cast<std::size_t>(p);
}

// In-place iterative radix-2 FFT of kFftLength points.
void fft(std::array<double, kFftLength>& re, std::array<double, kFftLength>& im) {
  // Bit-reversal reordering: j counts up with its bits mirrored, so i = 1 pairs with j = 256.
  // Swapping only when i < j keeps a pair from being swapped back.
  for (std::size_t i = 1, j = 0; i < kFftLength; ++i) {
    std::size_t bit = kFftLength >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (std::size_t len = 2; len <= kFftLength; len <<= 1) {
    const double angle = -2.0 * std::numbers::pi / static_cast<double>(len);
    const double step_re = std::cos(angle), step_im = std::sin(angle);
    for (std::size_t start = 0; start < kFftLength; start += len) {
      double w_re = 1.0, w_im = 0.0;
      for (std::size_t k = 0; k < len / 2; ++k) {
        const std::size_t a = start + k, b = start + k + len / 2;
        const double t_re = re[b] * w_re - im[b] * w_im;
        const double t_im = re[b] * w_im + im[b] * w_re;
        // The values at b go first: they need the old values at a, which are overwritten next.
        re[b] = re[a] - t_re;
        im[b] = im[a] - t_im;
        re[a] += t_re;
        im[a] += t_im;
        const double next_re = w_re * step_re - w_im * step_im;
        w_im = w_re * step_im + w_im * step_re;
        w_re = next_re;
      }
    }
  }
}

Frame frame_energies(const FbankTables& tables, std::span<const float> samples, std::size_t t) {
  std::array<float, kWindowLength> x{};
  const long long n = static_cast<long long>(samples.size());
  // Frame t is centred on sample 160t + 80, so frame 0 starts at -120 and reads samples 119 down
  // to 0 before running forward.
  const long long first = static_cast<long long>(kShift * t) - 120;
  // reflect ends only for a non-empty span; frame_count gives no frames below 80 samples, which
  // keeps that true.
  for (std::size_t j = 0; j < kWindowLength; ++j) x[j] = samples[reflect(first + static_cast<long long>(j), n)];

  float sum = 0.0f;
  for (float v : x) sum += v;
  const float mean = sum / static_cast<float>(kWindowLength);
  for (float& v : x) v -= mean;

  // Runs backwards so that x[j - 1] is still the unfiltered sample; x[0] has no predecessor and
  // uses itself.
  for (std::size_t j = kWindowLength - 1; j >= 1; --j) x[j] -= kPreEmphasis * x[j - 1];
  x[0] -= kPreEmphasis * x[0];
  for (std::size_t j = 0; j < kWindowLength; ++j) x[j] *= tables.window[j];

  // The 400 windowed samples are followed by 112 zeros to fill the FFT length.
  std::array<double, kFftLength> re{}, im{};
  for (std::size_t j = 0; j < kWindowLength; ++j) re[j] = static_cast<double>(x[j]);
  fft(re, im);
  std::array<float, kBins> power{};
  for (std::size_t k = 0; k < kBins; ++k) power[k] = static_cast<float>(re[k] * re[k] + im[k] * im[k]);

  Frame out{};
  for (std::size_t m = 0; m < kFilters; ++m) {
    float energy = 0.0f;
    for (std::size_t k = 0; k < kBins; ++k) energy += tables.mel_banks[m][k] * power[k];
    // The floor keeps silence finite: log(2^-23) is about -15.94.
    out[m] = std::log(std::max(energy, kEnergyFloor));
  }
  return out;
}

// Divides by the frame count, so it needs at least one frame; a single frame becomes all zeros.
void subtract_mean(std::vector<Frame>& frames) {
  for (std::size_t m = 0; m < kFilters; ++m) {
    double sum = 0.0;
    for (const auto& f : frames) sum += f[m];
    const float mean = static_cast<float>(sum / static_cast<double>(frames.size()));
    for (auto& f : frames) f[m] -= mean;
  }
}

}  // namespace

FbankTables build_tables() { return FbankTables{mel_banks(), povey_window()}; }

// Rounds to the nearest whole shift: 239 samples give 1 frame, 240 give 2.
std::size_t frame_count(std::size_t sample_count) {
  if (sample_count < kShift / 2) return 0;
  return (sample_count + kShift / 2) / kShift;
}

std::vector<Frame> log_energies(const FbankTables& tables, std::span<const float> samples) {
  std::vector<Frame> frames;
  const std::size_t count = frame_count(samples.size());
  frames.reserve(count);
  for (std::size_t t = 0; t < count; ++t) frames.push_back(frame_energies(tables, samples, t));
  return frames;
}

std::vector<Frame> compute(const FbankTables& tables, std::span<const float> samples) {
  auto frames = log_energies(tables, samples);
  if (!frames.empty()) subtract_mean(frames);
  return frames;
}

}  // namespace pipeline::diarize::fbank
