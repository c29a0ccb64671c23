/*
 * Checks the filter-bank features from the lookup tables up to the normalised frames. The tables
 * are built once per test and passed to each call; log_energies gives the raw log energy of each
 * filter, and compute gives the features after normalisation. Tables and frame counts are compared
 * with fixed numbers, while the signal tests use properties such as silence, level and the place
 * of a tone.
 */
#include "pipeline/diarize/fbank.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {

namespace fbank = pipeline::diarize::fbank;

// The fixed seed makes equal arguments give equal samples, and amplitude scales the tone and the
// noise together.
std::vector<float> noisy_tone(std::size_t n, double hz, float amplitude) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = amplitude * (0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0)) +
                          noise(rng));
  return out;
}

TEST(Fbank, WindowIsThePoveyWindow) {
  const auto tables = fbank::build_tables();
  EXPECT_EQ(tables.window[0], 0.0f);
  EXPECT_EQ(tables.window[399], 0.0f);
  // A Hann window over 399 steps raised to the power 0.85: at sample 1 the Hann value is about
  // 0.000062, which becomes 0.000265.
  EXPECT_NEAR(tables.window[1], 0.00026515f, 1e-8f);
  EXPECT_NEAR(tables.window[100], 0.55664f, 1e-5f);
  EXPECT_NEAR(tables.window[199], 0.99998683f, 1e-7f);
  EXPECT_EQ(tables.window[199], tables.window[200]);
}

TEST(Fbank, MelFiltersCoverTheExpectedBins) {
  const auto tables = fbank::build_tables();
  ASSERT_EQ(tables.mel_banks.size(), fbank::kFilters);
  const auto& first = tables.mel_banks[0];
  // Bins lie 31.25 Hz apart, so the first triangle holds only 31.25 Hz on its rising side and 62.5
  // Hz on its falling side.
  EXPECT_NEAR(first[1], 0.51368f, 1e-5f);
  EXPECT_NEAR(first[2], 0.09983f, 1e-5f);
  for (std::size_t k = 0; k < fbank::kBins; ++k)
    if (k != 1 && k != 2) {
      EXPECT_EQ(first[k], 0.0f) << "bin " << k;
    }
  // Bin 0 and everything above 7600 Hz (bins 244..256, Nyquist included) weigh nothing.
  for (std::size_t m = 0; m < fbank::kFilters; ++m) {
    EXPECT_EQ(tables.mel_banks[m][0], 0.0f);
    for (std::size_t k = 244; k < fbank::kBins; ++k) EXPECT_EQ(tables.mel_banks[m][k], 0.0f) << m << "/" << k;
  }
  const auto& last = tables.mel_banks[79];
  for (std::size_t k = 0; k < fbank::kBins; ++k) EXPECT_EQ(last[k] > 0.0f, k >= 228 && k <= 243) << "bin " << k;
}

// The counts follow (samples + 80) / 160 rounded down: 239 gives 319 / 160 = 1, and 240 gives 320
// / 160 = 2.
TEST(Fbank, FrameCountsFollowTheTenMillisecondGrid) {
  const auto tables = fbank::build_tables();
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {
      {0, 0}, {79, 0}, {80, 1}, {239, 1}, {240, 2}, {400, 3}, {16000, 100}};
  for (auto [samples, frames] : cases) {
    SCOPED_TRACE(samples);
    EXPECT_EQ(fbank::frame_count(samples), frames);
    EXPECT_EQ(fbank::compute(tables, noisy_tone(samples, 300.0, 1.0f)).size(), frames);
  }
}

// Normalising subtracts each filter's mean over the frames, and a single frame is its own mean.
TEST(Fbank, OneFrameNormalisesToZeros) {
  const auto tables = fbank::build_tables();
  // 80 samples: one frame made entirely of reflected positions.
  for (std::size_t n : {80u, 200u}) {
    auto frames = fbank::compute(tables, noisy_tone(n, 440.0, 1.0f));
    ASSERT_EQ(frames.size(), 1u);
    for (float v : frames[0]) EXPECT_EQ(v, 0.0f);
  }
}

TEST(Fbank, SilenceFloorsEveryEnergy) {
  const auto tables = fbank::build_tables();
  const std::vector<float> silence(1600, 0.0f);
  // The floor is the natural log of 2^-23, the float epsilon, which keeps the log finite when the
  // energy is zero.
  for (const auto& frame : fbank::log_energies(tables, silence))
    for (float v : frame) EXPECT_NEAR(v, -15.942385f, 1e-5f);
  for (const auto& frame : fbank::compute(tables, silence))
    for (float v : frame) EXPECT_EQ(v, 0.0f);
}

TEST(Fbank, LoudnessDoesNotChangeTheFeatures) {
  const auto tables = fbank::build_tables();
  const auto quiet = noisy_tone(8000, 250.0, 0.3f);
  auto loud = quiet;
  // A gain adds one constant to every log energy, which the mean removes. The noise keeps quiet
  // filters above the floor, where that shift would be lost.
  for (float& v : loud) v *= 2.0f;
  const auto a = fbank::compute(tables, quiet);
  const auto b = fbank::compute(tables, loud);
  ASSERT_EQ(a.size(), 50u);
  ASSERT_EQ(a.size(), b.size());
  bool varied = false;
  for (std::size_t t = 0; t < a.size(); ++t)
    for (std::size_t m = 0; m < fbank::kFilters; ++m) {
      EXPECT_NEAR(a[t][m], b[t][m], 1e-3f);
      varied = varied || std::abs(a[t][m]) > 1e-2f;
    }
  EXPECT_TRUE(varied);  // the features are not trivially zero
}

TEST(Fbank, ToneEnergyLandsInTheFilterAroundItsFrequency) {
  const auto tables = fbank::build_tables();
  std::vector<float> tone(4000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 16000.0));
  const auto frames = fbank::log_energies(tables, tone);
  // Frame 12 of 25 is far from both ends, so its window holds no reflected samples.
  const auto& mid = frames[frames.size() / 2];
  std::size_t peak = 0;
  for (std::size_t m = 1; m < fbank::kFilters; ++m)
    if (mid[m] > mid[peak]) peak = m;
  // 1000 Hz is bin 32; the loudest filter must be one whose triangle holds that bin.
  EXPECT_GT(tables.mel_banks[peak][32], 0.0f);
  // The values are natural logs, so a lead of 5 means roughly 148 times the energy of the top
  // filter.
  EXPECT_GT(mid[peak], mid[fbank::kFilters - 1] + 5.0f);
}

}  // namespace
