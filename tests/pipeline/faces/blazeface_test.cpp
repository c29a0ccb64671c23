// The built-in face detector: anchor decoding and the windows it looks in,
// then the real models on python3-skimage's portraits, and the built-in
// descriptor's idea of who is who.
#include "pipeline/faces/blazeface.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "clients/ffmpeg_tool.hpp"
#include "pipeline/cluster.hpp"
#include "pipeline/faces/builtin_files.hpp"
#include "pipeline/faces/models.hpp"
#include "pipeline/faces/persons.hpp"
#include "support/analysis_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace faces = pipeline::faces;
namespace blazeface = pipeline::faces::blazeface;
using faces::FrameSize;

// ---- decoding

TEST(BlazeFaceDecode, AnAnchorGivesItsBoxKeypointsAndScore) {
  const auto& layout = blazeface::kFrontLayout;  // head 0: 16 × 16 cells of 2 anchors
  std::vector<float> scores0(512, -10.0f), scores1(384, -10.0f), boxes0(512 * 16, 0.0f), boxes1(384 * 16, 0.0f);
  const std::size_t at = (2 * 16 + 3) * 2 + 1;  // row 2, column 3, second anchor
  scores0[at] = 3.0f;
  const float values[16] = {4, -8, 32, 40, -10, -6, 10, -6, 0, 4, 0, 16, -20, 0, 20, 0};
  std::copy(values, values + 16, boxes0.begin() + at * 16);
  auto found = blazeface::decode(layout, {scores0, scores1}, {boxes0, boxes1}, 0.5f);
  ASSERT_EQ(found.size(), 1u);
  const auto& d = found.front();
  const float ax = 3.5f / 16.0f, ay = 2.5f / 16.0f;  // the anchor's centre
  EXPECT_NEAR(d.score, 1.0f / (1.0f + std::exp(-3.0f)), 1e-6);
  EXPECT_NEAR(d.bbox.x, ax + 4.0f / 128 - 16.0f / 128, 1e-6);
  EXPECT_NEAR(d.bbox.y, ay - 8.0f / 128 - 20.0f / 128, 1e-6);
  EXPECT_NEAR(d.bbox.w, 32.0f / 128, 1e-6);
  EXPECT_NEAR(d.bbox.h, 40.0f / 128, 1e-6);
  ASSERT_TRUE(d.landmarks.has_value());
  const auto& m = *d.landmarks;
  EXPECT_NEAR(m[0].x, ax - 10.0f / 128, 1e-6);  // eyes as given, image-left first
  EXPECT_NEAR(m[1].x, ax + 10.0f / 128, 1e-6);
  EXPECT_NEAR(m[2].y, ay + 4.0f / 128, 1e-6);   // nose tip
  // Mouth corners either side of the mouth's centre, along the eyes' line.
  EXPECT_NEAR(m[3].x, ax - 0.414f * 20.0f / 128, 1e-6);
  EXPECT_NEAR(m[4].x, ax + 0.414f * 20.0f / 128, 1e-6);
  EXPECT_NEAR(m[3].y, ay + 16.0f / 128, 1e-6);

  // Below the threshold nothing; outputs cut short are read only as far as they go.
  EXPECT_TRUE(blazeface::decode(layout, {scores0, scores1}, {boxes0, boxes1}, 0.99f).empty());
  std::span<const float> short_scores(scores0.data(), at), short_boxes(boxes0.data(), 16 * (at + 1) - 1);
  EXPECT_TRUE(blazeface::decode(layout, {short_scores, scores1}, {boxes0, boxes1}, 0.5f).empty());
  EXPECT_TRUE(blazeface::decode(layout, {scores0, scores1}, {short_boxes, boxes1}, 0.5f).empty());
}

// ---- where it looks

// A cut of the picture is a frame that changes much more than the one
// before it did: a flash or steady motion that changes every frame alike is
// no cut after its first frame.
TEST(BlazeFaceWindows, APictureCutIsAChangeAboveTheLastOne) {
  const FrameSize size{456, 256};
  blazeface::BlazeFaceDetector detector{};
  struct Step {
    std::uint8_t grey;
    bool cut;
  };
  const Step steps[] = {{100, false}, {100, false}, {200, true},  {100, false},
                        {200, false}, {200, false}, {40, true},   {46, false}};
  for (const auto& step : steps) {
    const std::vector<std::uint8_t> rgb(static_cast<std::size_t>(size.width) * size.height * 3, step.grey);
    EXPECT_EQ(blazeface::picture_cut(detector, faces::FrameView{rgb, size}), step.cut) << int(step.grey);
  }
  // A new run of frames has no frame before it.
  blazeface::reset(detector);
  const std::vector<std::uint8_t> black(static_cast<std::size_t>(size.width) * size.height * 3, 0);
  EXPECT_FALSE(blazeface::picture_cut(detector, faces::FrameView{black, size}));
}

TEST(BlazeFaceWindows, FramesAndTheirSearchWindows) {
  EXPECT_EQ(blazeface::frame_size(16.0f / 9.0f), (FrameSize{456, 256}));
  EXPECT_EQ(blazeface::frame_size(9.0f / 16.0f), (FrameSize{256, 456}));
  EXPECT_EQ(blazeface::frame_size(NAN), (FrameSize{256, 256}));

  // Landscape: two full-range tiles overlapping in the middle, then the near
  // model on the whole frame, letterboxed.
  auto wide = blazeface::search_windows({456, 256});
  ASSERT_EQ(wide.size(), 3u);
  EXPECT_FLOAT_EQ(wide[0].x, 0.0f);
  EXPECT_FLOAT_EQ(wide[1].x, 200.0f);
  EXPECT_FLOAT_EQ(wide[1].side, 256.0f);
  EXPECT_FALSE(wide[1].near_model);
  EXPECT_TRUE(wide[2].near_model);
  EXPECT_FLOAT_EQ(wide[2].side, 456.0f);
  EXPECT_FLOAT_EQ(wide[2].y, -100.0f);
  // Scheduled searches always take the near model, and in turn every other
  // tile, or none.
  auto even = blazeface::tiles_in_turn(wide, 4), none = blazeface::tiles_in_turn(wide, std::nullopt),
       odd = blazeface::tiles_in_turn(wide, 5);
  ASSERT_EQ(even.size(), 2u);
  ASSERT_EQ(none.size(), 1u);
  ASSERT_EQ(odd.size(), 2u);
  EXPECT_FLOAT_EQ(even[0].x, 0.0f);
  EXPECT_FLOAT_EQ(odd[0].x, 200.0f);
  EXPECT_TRUE(even[1].near_model && none[0].near_model && odd[1].near_model);
  // Portrait tiles run down the frame; a square frame is one tile.
  auto tall = blazeface::search_windows({256, 456});
  ASSERT_EQ(tall.size(), 3u);
  EXPECT_FLOAT_EQ(tall[1].y, 200.0f);
  EXPECT_FLOAT_EQ(tall[1].x, 0.0f);
  auto square = blazeface::search_windows({256, 256});
  ASSERT_EQ(square.size(), 2u);
  EXPECT_FALSE(square[0].near_model);
  // A wider frame takes more tiles, none past its end.
  auto panorama = blazeface::search_windows({1024, 256});
  ASSERT_EQ(panorama.size(), 6u);
  EXPECT_FLOAT_EQ(panorama[4].x + panorama[4].side, 1024.0f);

  // The window around a face is centred on it, 3.2 times its size, and a
  // detection in it maps back onto the frame.
  const faces::FaceBox face{0.5f, 0.25f, 0.05f, 0.1f};  // 22.8 × 25.6 pixels
  auto around = blazeface::follow_window(face, {456, 256});
  EXPECT_NEAR(around.side, 25.6f * 3.2f, 1e-3);
  EXPECT_NEAR(around.x + around.side / 2, 0.525f * 456, 1e-3);
  faces::FaceDetection inside{std::nullopt, {0.25f, 0.25f, 0.5f, 0.5f}, 0.9f};
  auto back = blazeface::to_frame(inside, around, {456, 256});
  EXPECT_NEAR(back.bbox.x + back.bbox.w / 2, 0.525f, 1e-5);
  EXPECT_NEAR(back.bbox.y + back.bbox.h / 2, 0.30f, 1e-5);
  EXPECT_NEAR(back.bbox.h, 0.5f * around.side / 256, 1e-5);
}

// ---- real faces

// One packed RGB frame made by ffmpeg from a filter graph whose inputs are
// the astronaut [0], the cameraman [1] and a grey canvas [2] of the size.
std::vector<std::uint8_t> composed(const std::string& graph, FrameSize size) {
  return analysis_fixture::composed_frame({analysis_fixture::kPortrait, analysis_fixture::kCameraman}, graph,
                                          size.width, size.height);
}

// The astronaut's face is 0.18 of her picture's width, its centre at (0.44,
// 0.25); the cameraman's 0.15, at (0.43, 0.32).
std::string astronaut_at(int face, int x, int y, bool mirrored = false) {
  const int side = face * 100 / 18;
  return "[0]scale=" + std::to_string(side) + ":" + std::to_string(side) + (mirrored ? ",hflip" : "") + "[p];[2][p]overlay=" +
         std::to_string(x) + ":" + std::to_string(y);
}

class BlazeFaceReal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = analysis_fixture::work_dir() / "blazeface-models";
    ASSERT_EQ(faces::builtin::install(dir_).value(), 5u);
    EXPECT_EQ(faces::builtin::install(dir_).value(), 0u);  // present: nothing written again
    ASSERT_GT(fs::file_size(dir_ / faces::builtin::kLicenceFile), 10000u);
  }
  blazeface::BlazeFaceDetector open() {
    auto d = blazeface::load_detector(dir_, {}, 1, config::ort::GpuMode::CpuOnly);
    if (!d) throw std::runtime_error(error::display(d.error()));
    return std::move(*d);
  }
  static inline fs::path dir_;
};

float centre_x(const faces::FaceDetection& d) { return d.bbox.x + d.bbox.w / 2; }
float centre_y(const faces::FaceDetection& d) { return d.bbox.y + d.bbox.h / 2; }

TEST_F(BlazeFaceReal, FindsSmallTurnedAndNoFaces) {
  auto detector = open();
  const FrameSize size{456, 256};
  struct Case {
    const char* what;
    std::string graph;
    float cx, cy;  // expected face centre in pixels; negative: no face
  };
  // A face 60 pixels wide in a 1920-pixel frame is 14 pixels wide here.
  const Case cases[] = {
      {"a face of 60 px in 1080p", astronaut_at(14, 300, 120), 300 + 0.44f * 77, 120 + 0.25f * 77},
      {"a large face", astronaut_at(80, 10, 20), 10 + 0.44f * 444, 20 + 0.25f * 444},
      {"mirrored", astronaut_at(30, 100, 40, true), 100 + 0.56f * 166, 40 + 0.25f * 166},
      {"the turned head", "[1]scale=200:200[p];[2][p]overlay=200:20", 200 + 0.43f * 200, 20 + 0.32f * 200},
      {"nothing", "[2]null", -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    blazeface::reset(detector);
    const auto rgb = composed(c.graph, size);
    auto found = blazeface::detect(detector, faces::FrameView{rgb, size});
    ASSERT_TRUE(found.has_value()) << error::display(found.error());
    if (c.cx < 0) {
      EXPECT_TRUE(found->empty());
      continue;
    }
    ASSERT_FALSE(found->empty());
    const auto& best = found->front();
    EXPECT_NEAR(centre_x(best) * size.width, c.cx, 0.3f * best.bbox.w * size.width + 2);
    EXPECT_NEAR(centre_y(best) * size.height, c.cy, 0.3f * best.bbox.h * size.height + 2);
    ASSERT_TRUE(best.landmarks.has_value());
    EXPECT_LT((*best.landmarks)[0].x, (*best.landmarks)[1].x);  // eyes image-left first
    EXPECT_LT((*best.landmarks)[0].y, (*best.landmarks)[3].y);  // above the mouth
  }
}

TEST_F(BlazeFaceReal, FollowsAFaceBetweenSearchesAndLetsItGo) {
  auto detector = open();
  const FrameSize size{456, 256};
  blazeface::reset(detector);
  // A small face moving 4 pixels a frame is found again near where it was.
  for (int k = 0; k < 4; ++k) {
    const auto rgb = composed(astronaut_at(16, 100 + 4 * k, 60), size);
    auto found = blazeface::detect(detector, faces::FrameView{rgb, size}).value();
    ASSERT_EQ(found.size(), 1u) << k;
    EXPECT_NEAR(centre_x(found[0]) * size.width, 100 + 4 * k + 0.44f * 88, 5.0f) << k;
  }
  EXPECT_EQ(detector.since_search, 3u);  // only the first frame searched
  // Once it is gone, the search that follows finds nothing and forgets it.
  const auto empty = composed("[2]null", size);
  EXPECT_TRUE(blazeface::detect(detector, faces::FrameView{empty, size}).value().empty());
  EXPECT_EQ(detector.since_search, 0u);
  EXPECT_TRUE(detector.tracked.empty());
  // A face that appears is found by the next scheduled search of its tile.
  const auto appears = composed(astronaut_at(20, 300, 100), size);
  std::size_t frames_until_found = 1;
  while (blazeface::detect(detector, faces::FrameView{appears, size}).value().empty() && frames_until_found < 20)
    ++frames_until_found;
  // It lies in the second tile only, which the second scheduled search looks at.
  EXPECT_EQ(frames_until_found, 2 * blazeface::kSearchEvery);

  auto wrong = blazeface::detect(detector, faces::FrameView{std::span(appears).first(100), size});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), error::faces("frame is 100 bytes, expected 350208 for 456x256 rgb24"));
}

// While a face is followed, only every other scheduled search looks at the
// tiles: a small face that joins it in the other tile is found by the fourth.
TEST_F(BlazeFaceReal, WhileAFaceIsFollowedTheTilesAreSearchedHalfAsOften) {
  auto detector = open();
  const FrameSize size{456, 256};
  const auto alone = composed(astronaut_at(30, 10, 40), size);
  // The one joining her: a face of 16 pixels in the second tile only.
  const auto joined =
      composed("[0]split[x][y];[x]scale=166:166[a];[2][a]overlay=10:40[s];[y]scale=88:88[b];[s][b]overlay=330:60", size);
  blazeface::reset(detector);
  ASSERT_EQ(blazeface::detect(detector, faces::FrameView{alone, size}).value().size(), 1u);
  std::size_t frames_until_found = 1;
  while (blazeface::detect(detector, faces::FrameView{joined, size}).value().size() < 2 && frames_until_found < 40)
    ++frames_until_found;
  // Searches 2 and 4 look at the whole frame only, 3 at the first tile, 5 at the second.
  EXPECT_EQ(frames_until_found, 4 * blazeface::kSearchEvery);
}

// A followed face whose picture stays as it was, or moves by at most
// kStillShift pixels a frame, is kept without the near model, its box moved
// with the picture, until it has been kept so for kStillFrames frames; a
// face that moves further, or another face in its place, is looked for again
// at once, and a face only a search has seen is always followed first.
TEST_F(BlazeFaceReal, AStillFaceIsKeptWhereItWasUntilItsPictureChanges) {
  auto detector = open();
  const FrameSize size{456, 256};
  // Overlaid in RGB: a YUV 4:2:0 overlay would move her by two pixels at a time.
  const auto still = composed(astronaut_at(30, 150, 40) + ":format=rgb", size);
  auto detect = [&](const std::vector<std::uint8_t>& rgb) {
    return blazeface::detect(detector, faces::FrameView{rgb, size}).value();
  };
  auto search_then_follow = [&] {
    blazeface::reset(detector);
    detect(still);
    EXPECT_FALSE(detector.tracked.at(0).followed);
    auto followed = detect(still);
    EXPECT_TRUE(detector.tracked.at(0).followed);
    EXPECT_EQ(detector.tracked.at(0).still_frames, 0u);
    detector.since_search = 0;  // no scheduled search on the next frames
    return followed;
  };
  const auto first = search_then_follow();
  ASSERT_EQ(first.size(), 1u);
  for (std::uint32_t k = 1; k <= blazeface::kStillFrames; ++k) {
    detector.since_search = 0;  // no scheduled search while it is kept
    const auto again = detect(still);
    ASSERT_EQ(again.size(), 1u) << k;
    EXPECT_EQ(again[0].bbox, first[0].bbox) << k;  // the very same box: no model ran
    EXPECT_EQ(detector.tracked.at(0).still_frames, k);
  }
  detect(still);  // looked at again by the near model
  EXPECT_EQ(detector.tracked.at(0).still_frames, 0u);

  // A picture that only moved by a pixel is still, its box moved with it.
  struct Case {
    const char* what;
    std::string next;
    float cx;  // where the face is now, in pixels; negative: gone
    bool kept_still;
  };
  const Case cases[] = {
      {"moved by a pixel", astronaut_at(30, 151, 40) + ":format=rgb", 151 + 0.44f * 166, true},
      {"moved by 4 pixels", astronaut_at(30, 154, 40), 154 + 0.44f * 166, false},
      {"another face in its place", "[1]scale=166:166[p];[2][p]overlay=150:40", 150 + 0.43f * 166, false},
      {"covered", "[2]null", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    search_then_follow();
    detect(still);
    ASSERT_EQ(detector.tracked.at(0).still_frames, 1u);
    const auto now = detect(composed(c.next, size));
    if (c.cx < 0) {
      EXPECT_TRUE(now.empty());
      continue;
    }
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0].bbox, first[0].bbox);
    EXPECT_EQ(detector.tracked.at(0).still_frames, c.kept_still ? 2u : 0u);
    if (c.kept_still) {
      EXPECT_NEAR((now[0].bbox.x - first[0].bbox.x) * size.width, 1.0f, 0.5f);
      EXPECT_FLOAT_EQ(now[0].bbox.w, first[0].bbox.w);
      EXPECT_NEAR((*now[0].landmarks)[0].x - (*first[0].landmarks)[0].x, now[0].bbox.x - first[0].bbox.x, 1e-6);
    } else {
      EXPECT_NEAR(centre_x(now[0]) * size.width, c.cx, 0.3f * now[0].bbox.w * size.width + 2);
    }
  }
}

// A face that is not found again where it was brings a search forward only
// once following has found it at least once: a box that only a search saw
// would otherwise bring a search on every other frame.
TEST_F(BlazeFaceReal, OnlyAFollowedFaceThatIsLostBringsASearchForward) {
  auto detector = open();
  const FrameSize size{456, 256};
  const auto empty = composed("[2]null", size);
  faces::FaceDetection gone;
  gone.bbox = {0.4f, 0.4f, 0.1f, 0.15f};
  for (const bool followed : {false, true}) {
    SCOPED_TRACE(followed ? "followed before" : "seen by a search only");
    blazeface::reset(detector);
    detector.searches = 1;
    detector.since_search = 2;
    detector.tracked = {{gone, followed}};
    EXPECT_TRUE(blazeface::detect(detector, faces::FrameView{empty, size}).value().empty());
    EXPECT_EQ(detector.searches, followed ? 2u : 1u);
    EXPECT_EQ(detector.since_search, followed ? 0u : 3u);
    EXPECT_TRUE(detector.tracked.empty());
    EXPECT_EQ(detector.previous_stand, std::vector<bool>{followed});  // a followed face stood already
  }
}

// A frame of a video at `seconds`, at the detector's size.
std::vector<std::uint8_t> frame_at(const fs::path& video, double seconds, FrameSize size) {
  auto run = clients::ffmpeg::run_captured(
      "/usr/bin/ffmpeg", {"-v", "error", "-nostdin", "-ss", std::to_string(seconds), "-i", video.string(), "-frames:v",
                          "1", "-s", std::to_string(size.width) + "x" + std::to_string(size.height), "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "pipe:1"},
      60'000);
  if (!run || !run->success()) throw std::runtime_error("ffmpeg could not read " + video.string());
  return {run->out.begin(), run->out.end()};
}

// The whole-frame search of the astronaut's picture also finds her head and
// shoulders; a box around a face already followed is no new face (following
// it to see would cost the near model a run).
TEST_F(BlazeFaceReal, ABoxAroundAFollowedFaceIsNoNewFace) {
  auto detector = open();
  const FrameSize size{456, 256};
  const auto rgb = frame_at(analysis_fixture::astronaut_over_pattern_video(), 1.0, size);
  auto detect = [&] { return blazeface::detect(detector, faces::FrameView{rgb, size}).value(); };
  blazeface::reset(detector);
  const auto searched = detect();
  ASSERT_GE(searched.size(), 2u);  // her face, and the box around it
  detect();
  ASSERT_EQ(detector.tracked.size(), 1u);
  ASSERT_TRUE(detector.tracked[0].followed);
  detector.since_search = blazeface::kSearchEvery - 1;  // a scheduled search now
  const auto found = detect();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].bbox, detector.tracked[0].face.bbox);
}

// ---- who is who

// The built-in descriptor of the strongest face of a frame.
std::vector<float> descriptor_of(blazeface::BlazeFaceDetector& detector, const std::vector<std::uint8_t>& rgb,
                                 FrameSize size) {
  blazeface::reset(detector);
  auto found = blazeface::detect(detector, faces::FrameView{rgb, size}).value();
  if (found.empty()) throw std::runtime_error("no face found");
  faces::Embedder builtin;
  const float aspect = static_cast<float>(size.width) / static_cast<float>(size.height);
  return faces::embed(builtin, faces::FrameView{rgb, size}, found[0].bbox, found[0].landmarks, aspect).value();
}

TEST_F(BlazeFaceReal, OnePersonAcrossSizesAndAMirrorAnotherForAnotherFace) {
  auto detector = open();
  const FrameSize size{456, 256};
  const auto near = descriptor_of(detector, composed(astronaut_at(60, 40, 10), size), size);
  const auto far = descriptor_of(detector, composed(astronaut_at(20, 250, 100), size), size);
  const auto mirrored = descriptor_of(detector, composed(astronaut_at(40, 150, 30, true), size), size);
  const auto other = descriptor_of(detector, composed("[1]scale=240:240[p];[2][p]overlay=120:0", size), size);
  const auto measure = faces::person_measure(faces::EmbedderKind::CropDescriptor);
  EXPECT_TRUE(faces::same_person(near, far, measure));
  EXPECT_TRUE(faces::same_person(near, mirrored, measure));
  EXPECT_TRUE(faces::same_person(far, mirrored, measure));
  EXPECT_FALSE(faces::same_person(near, other, measure));
  EXPECT_FALSE(faces::same_person(mirrored, other, measure));
}

}  // namespace
