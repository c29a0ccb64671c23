// Speaker assignment and the stage's small rules: threshold, chunks, numbering.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "pipeline/diarize/assign.hpp"
#include "pipeline/diarize/diarize.hpp"

namespace {

namespace diarize = pipeline::diarize;
using Labels = std::vector<std::uint64_t>;
using Vectors = std::vector<std::vector<float>>;

const std::vector<float> kA{1, 0, 0}, kB{0, 1, 0}, kC{0, 0, 1};
std::vector<float> unit(float x, float y, float z) {
  const float n = std::sqrt(x * x + y * y + z * z);
  return {x / n, y / n, z / n};
}

TEST(AssignSpeakers, FallsBackToClusteringWithFewerThanTwoAnchors) {
  // One anchor (2 s) and short segments: all valid segments clustered directly.
  const Vectors e{kA, kA, kB, {}};
  EXPECT_EQ(diarize::assign::assign_speakers(e, {2.0f, 1.0f, 1.0f, 1.0f}, 0.5f), (Labels{0, 0, 1, 2}));
  EXPECT_EQ(diarize::assign::assign_speakers({}, {}, 0.3f), Labels{});
}

TEST(AssignSpeakers, KeepsClustersWithSixSecondsOfAnchors) {
  // Two 3 s anchors of one voice form a kept cluster; the 2 s anchor of
  // another voice does not reach 6 s and is pulled to the kept centroid;
  // the short segment (weight 1) follows its nearest centroid; the empty
  // segment gets the first free label.
  const Vectors e{kA, kA, kB, unit(0.1f, 1, 0), {}};
  EXPECT_EQ(diarize::assign::assign_speakers(e, {3.0f, 3.0f, 2.0f, 1.0f, 1.0f}, 0.5f), (Labels{0, 0, 0, 0, 1}));
}

TEST(AssignSpeakers, TwoKeptSpeakersTakeTheirShortSegments) {
  const Vectors e{kA, kB, kA, kB, unit(1, 0.2f, 0), unit(0.2f, 1, 0), {}, kC};
  const std::vector<float> w{4, 4, 4, 4, 1, 1, 1, 1};
  EXPECT_EQ(diarize::assign::assign_speakers(e, w, 0.5f), (Labels{0, 1, 0, 1, 0, 1, 2, 0}));
}

TEST(AssignSpeakers, EqualTotalsKeepTheHighestLabel) {
  // Two 2 s anchors in different clusters: the one labelled 1 (kB) is kept,
  // so every valid segment gets centroid 0.
  const Vectors e{kA, kB, kA};
  EXPECT_EQ(diarize::assign::assign_speakers(e, {2.0f, 2.0f, 0.5f}, 0.5f), (Labels{0, 0, 0}));
}

TEST(AssignSpeakers, ShortSegmentsNeverMoveACentroid) {
  // Many short segments near kB cannot create a speaker of their own.
  Vectors e{kA, kA};
  std::vector<float> w{3.0f, 3.0f};
  for (int i = 0; i < 10; ++i) {
    e.push_back(kB);
    w.push_back(1.4f);
  }
  const auto labels = diarize::assign::assign_speakers(e, w, 0.5f);
  for (auto l : labels) EXPECT_EQ(l, 0u);
}

TEST(AssignSpeakers, AnchorsAsLongAsTheCallerAsks) {
  // Four 1.8 s segments of kB make a speaker with 1.5 s anchors; with 2 s
  // anchors they are short segments and go to kA's speaker.
  const Vectors e{kA, kA, kB, kB, kB, kB};
  const std::vector<float> w{3.0f, 3.0f, 1.8f, 1.8f, 1.8f, 1.8f};
  EXPECT_EQ(diarize::assign::assign_speakers(e, w, 0.5f), (Labels{0, 0, 1, 1, 1, 1}));
  EXPECT_EQ(diarize::assign::assign_speakers(e, w, 0.5f, 2.0f), (Labels{0, 0, 0, 0, 0, 0}));
}

TEST(DiarizeRules, ThresholdFromItsText) {
  const struct {
    std::optional<std::string_view> text;
    float expected;
  } cases[] = {{std::nullopt, 0.3f}, {"abc", 0.3f}, {"inf", 0.3f}, {"NaN", 0.3f}, {"2", 0.9f},
               {"0.01", 0.05f},      {" 0.5 ", 0.5f}, {"", 0.3f},    {"0.4x", 0.3f}};
  for (const auto& c : cases) EXPECT_EQ(diarize::parse_threshold(c.text), c.expected) << c.text.value_or("<unset>");
  EXPECT_EQ(diarize::parse_threshold(std::nullopt, diarize::kStatsThreshold), diarize::kStatsThreshold);
}

TEST(DiarizeRules, ChunksCoverEveryItemInOrder) {
  using config::parallel::Chunk;
  EXPECT_EQ(diarize::split_chunks(10, 6), (std::vector<Chunk>{{0, 2}, {2, 2}, {4, 2}, {6, 2}, {8, 2}}));
  EXPECT_EQ(diarize::split_chunks(10, 3), (std::vector<Chunk>{{0, 4}, {4, 4}, {8, 2}}));
  EXPECT_EQ(diarize::split_chunks(3, 0), (std::vector<Chunk>{{0, 3}}));
  EXPECT_EQ(diarize::split_chunks(2, 5), (std::vector<Chunk>{{0, 1}, {1, 1}}));
  EXPECT_TRUE(diarize::split_chunks(0, 4).empty());
}

TEST(DiarizeRules, SpeakersNumberedByFirstAppearance) {
  const Vectors e{kA, kA, {}, kA, kA, kA};
  EXPECT_EQ(diarize::number_speakers({3, 1, 7, 3, 0, 1}, e), (Labels{1, 2, 0, 1, 3, 2}));
}

TEST(DiarizeRules, SpansClampToTheAudioAndWeightsUseTranscriptTimes) {
  pipeline::transcribe::Transcript t;
  t.segments = {{"", -500, 1000, {}}, {"", 2000, 1500, {}}, {"", 3000, 9000, {}}, {"", 9000, 9500, {}}};
  const auto spans = diarize::segment_spans(t, 16000 * 5);
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans[0], (std::pair<std::size_t, std::size_t>{0, 16000}));
  EXPECT_EQ(spans[1], (std::pair<std::size_t, std::size_t>{32000, 32000}));  // runs backwards: empty
  EXPECT_EQ(spans[2], (std::pair<std::size_t, std::size_t>{48000, 80000}));
  EXPECT_EQ(spans[3], (std::pair<std::size_t, std::size_t>{80000, 80000}));  // past the end: empty
  EXPECT_EQ(diarize::segment_weights(t), (std::vector<float>{1.5f, 0.0f, 6.0f, 0.5f}));
}

}  // namespace
