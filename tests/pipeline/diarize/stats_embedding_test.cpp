/*
 * Checks the speaker embedding computed from audio statistics, without a model, on synthetic
 * voices. Each signal goes through embed with the filter-bank tables, and the resulting vectors
 * are compared by cosine. Level, pauses and hiss must barely move a vector, while a change of
 * voice must move it clearly.
 */
#include "pipeline/diarize/stats_embedding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {

namespace diarize = pipeline::diarize;

// A crude voice: a harmonic series on `pitch` under a formant-like slope, with noise.
std::vector<float> voice(double pitch, double brightness, float amplitude, unsigned seed) {
  // The seed changes only the noise, so two signals can share a voice without sharing their
  // samples.
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> out(16000);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    double v = 0.0;
    // Harmonics stop below 7000 Hz and fade with frequency: at a brightness of 600, the one at 600
    // Hz is weighted e^-1, about 0.37.
    for (int h = 1; h * pitch < 7000.0; ++h) v += std::exp(-h * pitch / brightness) * std::sin(2.0 * std::numbers::pi * h * pitch * t);
    out[i] = amplitude * (0.3f * static_cast<float>(v) + noise(rng));
  }
  return out;
}

// The plain dot product is the cosine only because embeddings have length 1; both vectors must
// have the same size.
float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  float dot = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i];
  return dot;
}

TEST(StatsEmbedding, UnitLengthAndLoudnessInvariant) {
  const auto tables = diarize::fbank::build_tables();
  const auto quiet = voice(120.0, 600.0, 0.2f, 1);
  auto loud = quiet;
  for (float& v : loud) v *= 3.0f;
  auto a = diarize::stats_embedding::embed(tables, quiet);
  auto b = diarize::stats_embedding::embed(tables, loud);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), diarize::stats_embedding::kDimension);
  EXPECT_NEAR(cosine(*a, *a), 1.0f, 1e-5f);
  EXPECT_GT(cosine(*a, *b), 0.999f);
}

TEST(StatsEmbedding, SameVoiceCloserThanAnotherVoice) {
  const auto tables = diarize::fbank::build_tables();
  auto low_1 = diarize::stats_embedding::embed(tables, voice(110.0, 500.0, 0.5f, 1));
  // Pitch, level and noise all differ a little from the first, so the match does not rest on equal
  // input.
  auto low_2 = diarize::stats_embedding::embed(tables, voice(115.0, 500.0, 0.3f, 2));
  auto high = diarize::stats_embedding::embed(tables, voice(230.0, 1500.0, 0.5f, 3));
  ASSERT_TRUE(low_1 && low_2 && high);
  EXPECT_GT(cosine(*low_1, *low_2), cosine(*low_1, *high) + 0.1f);
}

TEST(StatsEmbedding, PausesAndHissAroundTheVoiceDoNotMoveIt) {
  const auto tables = diarize::fbank::build_tables();
  const auto said = voice(120.0, 600.0, 0.5f, 1);
  std::vector<float> padded(8000, 0.0f);  // half a second of digital silence
  padded.insert(padded.end(), said.begin(), said.end());
  std::mt19937 rng(5);
  std::normal_distribution<float> hiss(0.0f, 0.003f);
  for (int i = 0; i < 16000; ++i) padded.push_back(hiss(rng));  // a second of hiss, 40 dB down
  auto alone = diarize::stats_embedding::embed(tables, said);
  auto around = diarize::stats_embedding::embed(tables, padded);
  ASSERT_TRUE(alone && around);
  EXPECT_GT(cosine(*alone, *around), 0.995f);
}

TEST(StatsEmbedding, NoEmbeddingWithoutAFrameOrWithoutSound) {
  const auto tables = diarize::fbank::build_tables();
  // 79 samples are one short of the first frame; the second input has frames, but all of them are
  // silent.
  EXPECT_FALSE(diarize::stats_embedding::embed(tables, std::vector<float>(79, 0.1f)));
  EXPECT_FALSE(diarize::stats_embedding::embed(tables, std::vector<float>(16000, 0.0f)));
}

}  // namespace
