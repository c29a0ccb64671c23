// Face crops and the frame-by-frame choices of the crop reader.
#include <gtest/gtest.h>

#include <algorithm>

#include "pipeline/active_speaker/crops.hpp"

namespace {

namespace as = pipeline::active_speaker;
namespace crops = pipeline::active_speaker::crops;
using pipeline::faces::FaceBox;

TEST(AsdCrops, BoxFollowsThePath) {
  const std::vector<pipeline::faces::PathPoint> path{{1000, {0.0f, 0.0f, 0.2f, 0.2f}}, {2000, {0.4f, 0.2f, 0.4f, 0.2f}}};
  // Times outside the path take the nearest end's box instead of extending the movement: 500 lies
  // before the first point and 2500 after the last.
  EXPECT_EQ(crops::box_at(path, 500), path[0].bbox);
  EXPECT_EQ(crops::box_at(path, 2500), path[1].bbox);
  // 1500 is halfway between the two points, so each field is the mean of its two values: x is (0.0
  // + 0.4) / 2 = 0.2 and w is (0.2 + 0.4) / 2 = 0.3.
  EXPECT_EQ(crops::box_at(path, 1500), (FaceBox{0.2f, 0.1f, 0.3f, 0.2f}));
}

TEST(AsdCrops, CropGeometry) {
  // A horizontal ramp: pixel value = column.
  const std::uint32_t side = 256;
  // With value equal to column, a crop's pixel tells which column it was sampled from. A side of
  // 256 uses the byte range 0 to 255 exactly, so the cast never wraps.
  std::vector<std::uint8_t> frame(side * side);
  for (std::uint32_t y = 0; y < side; ++y)
    for (std::uint32_t x = 0; x < side; ++x) frame[y * side + x] = static_cast<std::uint8_t>(x);
  // A zero-size box samples one pixel around its centre everywhere.
  const auto dot = crops::cut_crop(frame, side, {0.5f, 0.5f, 0.0f, 0.0f}, 0.4f);
  // A crop is 112 × 112 pixels of one byte each, whatever the size of the box.
  ASSERT_EQ(dot.size(), 12544u);
  EXPECT_TRUE(std::all_of(dot.begin(), dot.end(), [](std::uint8_t v) { return v == 128; }));
  // A box wider than the frame spans the whole width: the ramp from 0 to 255.
  const auto wide = crops::cut_crop(frame, side, {-0.1f, 0.4f, 1.2f, 0.1f}, 0.4f);
  EXPECT_EQ(wide[0], 1);      // (0.5 / 112) × 256 − 0.5, rounded
  EXPECT_EQ(wide[111], 254);  // (111.5 / 112) × 256 − 0.5, rounded
  // Off the left edge: the edge pixel repeats.
  const auto edge = crops::cut_crop(frame, side, {-0.5f, 0.2f, 0.2f, 0.2f}, 0.4f);
  // The box ends at x = -0.3, wholly outside the frame, so column 0 is the nearest one to sample.
  EXPECT_EQ(edge[0], 0);
  EXPECT_EQ(edge[50], 0);
}

TEST(AsdCrops, SpeechTest) {
  const std::optional<as::SpeechWindows> none;
  const std::optional<as::SpeechWindows> empty = as::SpeechWindows{};
  const std::optional<as::SpeechWindows> some = as::SpeechWindows{{100, 200}, {400, 500}};
  // No list and an empty list mean opposite things: without a list every time counts as speech,
  // while an empty list says that nobody speaks.
  EXPECT_TRUE(crops::in_speech(none, 42));
  EXPECT_FALSE(crops::in_speech(empty, 42));
  EXPECT_TRUE(crops::in_speech(some, 100));
  // Both ends belong to a window, so 200 is inside and 201 is not.
  EXPECT_TRUE(crops::in_speech(some, 200));
  EXPECT_FALSE(crops::in_speech(some, 201));
  EXPECT_FALSE(crops::in_speech(some, 99));
  EXPECT_TRUE(crops::in_speech(some, 450));
}

TEST(AsdScoring, TracksInRangeNeedTwoPathPoints) {
  pipeline::faces::FaceTrack single, pair, late;
  single.id = 1;
  single.path = {{1000, {}}};
  pair.id = 2;
  pair.path = {{1000, {}}, {2000, {}}};
  late.id = 3;
  late.path = {{3000, {}}, {4000, {}}};
  // The range meets pair only at its last point, 2000, and late starts 1 ms after the range ends.
  const auto work = as::tracks_in_range({single, pair, late}, 2000, 2999);
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work[0].id, 2u);
  // The track keeps its own first and last times; they are not cut to the requested range.
  EXPECT_EQ(work[0].first_ms, 1000);
  EXPECT_EQ(work[0].last_ms, 2000);
  EXPECT_EQ(as::tracks_in_range({single, pair, late}, 0, 5000).size(), 2u);
}

TEST(AsdScoring, FrameTimesRoundHalfAway) {
  EXPECT_EQ(as::frame_time_ms(0, 25.0f), 0);
  EXPECT_EQ(as::frame_time_ms(3, 25.0f), 120);
  EXPECT_EQ(as::frame_time_ms(1, 8.0f), 125);
  // Rounding halves to the even number would give 62 here, so this rate tells the two rules apart.
  EXPECT_EQ(as::frame_time_ms(1, 16.0f), 63);  // 62.5 rounds up
}

}  // namespace
