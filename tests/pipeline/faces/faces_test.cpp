// The pure parts of the faces analysis, with the numbers they are built on.
#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/cluster.hpp"
#include "pipeline/faces/align.hpp"
#include "pipeline/faces/follow.hpp"
#include "pipeline/faces/models.hpp"
#include "pipeline/faces/persons.hpp"
#include "pipeline/faces/smooth.hpp"
#include "pipeline/faces/stretch.hpp"
#include "pipeline/faces/track.hpp"
#include "pipeline/faces/yunet.hpp"

namespace {

namespace faces = pipeline::faces;
using faces::FaceBox;
using faces::FaceDetection;
using faces::FaceObservation;
using faces::FaceTrack;
using Ints = std::vector<std::int64_t>;

// ---- faces.json

TEST(FaceRecord, WrittenFormAndReaderRules) {
  faces::FaceAnalysis a{"v", std::string(faces::kModelText), 8.0f, {}, {{0, 1000}}, "euclidean", 0.6f, 2};
  FaceTrack t;
  t.observations = {{-40, {0.1f, 0.2f, 0.3f, 0.4f}, 1.0f}};
  a.tracks.push_back(t);
  const auto text = json::record::write(a).value();
  EXPECT_EQ(text.rfind(R"({"video_id":"v","model":"YuNet-2023mar-dynamic + ArcFace-w600k_mbf","sample_fps":8.0,)", 0),
            0u);
  EXPECT_NE(text.find(R"("score":1.0})"), std::string::npos);
  EXPECT_NE(text.find(R"("embedding":[]})"), std::string::npos);
  EXPECT_TRUE(text.ends_with(
      R"(,"covered":[{"start_ms":0,"end_ms":1000}],"person_distance":"euclidean","person_threshold":0.6,"tracker":2})"))
      << text;
  EXPECT_EQ(json::record::read<faces::FaceAnalysis>(text).value(), a);

  const std::string track = R"({"id":0,"person_id":0,"observations":[],"path":[],"is_primary":false,"primary_score":0})";
  auto no_embedding = json::record::read<FaceTrack>(track);
  ASSERT_TRUE(no_embedding.has_value());
  EXPECT_TRUE(no_embedding->embedding.empty());
  const char* refused[] = {
      R"({"id":0,"person_id":0,"observations":[],"is_primary":false,"primary_score":0})",
      R"({"id":0,"person_id":0,"observations":[],"path":null,"is_primary":false,"primary_score":0})",
      R"({"id":-1,"person_id":0,"observations":[],"path":[],"is_primary":false,"primary_score":0})",
      R"({"id":3.0,"person_id":0,"observations":[],"path":[],"is_primary":false,"primary_score":0})",
  };
  for (const char* bad : refused) EXPECT_FALSE(json::record::read<FaceTrack>(bad).has_value()) << bad;
  EXPECT_FALSE(json::record::read<FaceBox>(R"({"X":0,"y":0,"w":0,"h":0})").has_value());
  EXPECT_TRUE(json::record::read<FaceBox>(R"({"x":0,"xx":5,"y":0,"w":0,"h":0})").has_value());
  auto point = json::record::read<faces::PathPoint>(R"([5,{"x":1,"y":0,"w":0,"h":0}])");
  ASSERT_TRUE(point.has_value());
  EXPECT_EQ(point->bbox.x, 1.0f);
  EXPECT_FALSE(json::record::read<faces::PathPoint>(R"([5,{"x":1,"y":0,"w":0,"h":0},1])").has_value());
  auto bare = json::record::read<faces::FaceAnalysis>(R"({"video_id":"v","model":"m","sample_fps":8,"tracks":[]})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->covered.empty());
  EXPECT_EQ(bare->tracker, 0u);  // made before the revision was stored
  EXPECT_FALSE(json::record::read<faces::FaceAnalysis>(text + "{}").has_value());
}

// ---- detector decoding

faces::yunet::HeadValues head(const std::vector<float>& cls, const std::vector<float>& bbox,
                              const std::optional<std::vector<float>>& obj = std::nullopt,
                              const std::optional<std::vector<float>>& kps = std::nullopt) {
  faces::yunet::HeadValues v{cls, std::nullopt, bbox, std::nullopt};
  if (obj) v.obj = std::span<const float>(*obj);
  if (kps) v.kps = std::span<const float>(*kps);
  return v;
}

TEST(YunetDecode, CellTwoHundredFiftyOfStrideEight) {
  std::vector<float> cls(250 + 1, 0.0f), bbox(4 * 251, 0.0f);
  cls[250] = 0.81f;
  const float ln4 = std::log(4.0f);
  bbox[1000] = 0.5f, bbox[1001] = 0.5f, bbox[1002] = ln4, bbox[1003] = ln4;
  std::vector<FaceDetection> out;
  faces::yunet::decode_head(head(cls, bbox), 8, 960, faces::FacesOptions{}, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FLOAT_EQ(out[0].score, 0.9f);  // √0.81 without objectness
  EXPECT_NEAR(out[0].bbox.x, 68.0f / 960, 1e-6);
  EXPECT_NEAR(out[0].bbox.y, 4.0f / 960, 1e-6);
  EXPECT_NEAR(out[0].bbox.w, 32.0f / 960, 1e-6);
  EXPECT_FALSE(out[0].landmarks.has_value());
}

TEST(YunetDecode, ThresholdsAndShortOutputsAreRespected) {
  const faces::FacesOptions options;
  auto decoded = [&](std::vector<float> cls, std::optional<std::vector<float>> obj = std::nullopt,
                     std::optional<std::vector<float>> kps = std::nullopt, std::size_t boxes = 4) {
    std::vector<float> bbox(4 * boxes, 0.0f);
    std::vector<FaceDetection> out;
    faces::yunet::decode_head(head(cls, bbox, obj, kps), 32, 960, options, out);
    return out;
  };
  EXPECT_EQ(decoded({0.49f}).size(), 1u);           // √0.49 = 0.7 is kept
  EXPECT_EQ(decoded({0.4899f}).size(), 0u);         // just below
  EXPECT_EQ(decoded({-0.5f}).size(), 0u);           // a negative score counts as 0
  EXPECT_EQ(decoded({0.9f, 0.9f}, std::vector<float>{1.0f}).size(), 1u);  // objectness shorter than cls
  EXPECT_EQ(decoded({0.9f, 0.9f, 0.9f}, std::nullopt, std::nullopt, 2).size(), 2u);  // boxes for two cells only
  // Landmark values for cell 0 only: cell 1 decodes without landmarks.
  const std::vector<float> kps = {0.3f, 0.35f, 0.7f, 0.35f, 0.5f, 0.5f, 0.35f, 0.7f, 0.65f, 0.7f};
  auto with_kps = decoded({0.9f, 0.9f}, std::nullopt, kps);
  ASSERT_EQ(with_kps.size(), 2u);
  EXPECT_TRUE(with_kps[0].landmarks.has_value());
  EXPECT_FALSE(with_kps[1].landmarks.has_value());
}

TEST(YunetDecode, LandmarkFilterDropsImplausibleFaces) {
  const FaceBox box{0.0f, 0.0f, 1.0f, 1.0f};
  const faces::Landmarks upright{{{0.3f, 0.35f}, {0.7f, 0.35f}, {0.5f, 0.5f}, {0.35f, 0.7f}, {0.65f, 0.7f}}};
  EXPECT_TRUE(faces::yunet::landmarks_plausible(box, upright));
  auto upside_down = upright;
  for (auto& p : upside_down) p.y = 1.0f - p.y;
  EXPECT_FALSE(faces::yunet::landmarks_plausible(box, upside_down));
  auto far_nose = upright;
  far_nose[2].y = 0.9f;
  EXPECT_FALSE(faces::yunet::landmarks_plausible(box, far_nose));
  auto edge = upright;
  edge[0].x = -0.4f;  // exactly on the widened edge
  EXPECT_TRUE(faces::yunet::landmarks_plausible(box, edge));
  auto outside = upright;
  outside[0].x = -0.41f;
  EXPECT_FALSE(faces::yunet::landmarks_plausible(box, outside));
  auto narrow = upright;
  narrow[1].x = 0.34f;  // eyes 0.04 apart
  EXPECT_FALSE(faces::yunet::landmarks_plausible(box, narrow));
  EXPECT_TRUE(faces::yunet::landmarks_plausible(box, faces::landmarks_from_box(box)));
}

TEST(YunetDecode, HeadOutputsAreFoundByNameAndStride) {
  using faces::yunet::find_head_output;
  const std::string_view cls[] = {"cls", "score", "conf"};
  const std::string_view box[] = {"bbox", "box", "loc"};
  EXPECT_EQ(find_head_output({"loc_16", "CLS_08", "cls_8"}, cls, 8), "CLS_08");
  EXPECT_EQ(find_head_output({"bbox_32"}, box, 32), "bbox_32");
  EXPECT_EQ(find_head_output({"bbox"}, box, 8), std::nullopt);
  EXPECT_EQ(find_head_output({"cls_16"}, cls, 8), std::nullopt);
  const auto heads = faces::yunet::map_heads({"cls_16", "bbox_16", "cls_32", "loc_32", "kps_32"});
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].stride, 16u);
  EXPECT_EQ(heads[1].kps, "kps_32");
  EXPECT_TRUE(faces::yunet::map_heads({"a", "b"}).empty());
}

TEST(YunetNms, KeepsTheStrongestWithinTheLimit) {
  std::vector<FaceDetection> nine;
  for (int i = 0; i < 9; ++i) nine.push_back({std::nullopt, {0.1f * i, 0.0f, 0.05f, 0.05f}, 0.5f + 0.01f * i});
  auto kept = faces::yunet::nms(nine, 0.3f, 8);
  ASSERT_EQ(kept.size(), 8u);
  EXPECT_FLOAT_EQ(kept.front().score, 0.58f);
  // IoU exactly 0.3 keeps both; above it the weaker one goes. Equal scores keep their order.
  const FaceBox a{0.0f, 0.0f, 1.0f, 1.0f};
  const FaceBox b{0.625f, 0.0f, 0.625f, 1.0f};  // 0.375 shared of 1.25 in all
  EXPECT_EQ(faces::iou(a, b), 0.3f);
  EXPECT_EQ(faces::yunet::nms({{std::nullopt, a, 0.9f}, {std::nullopt, b, 0.8f}}, 0.3f, 8).size(), 2u);
  EXPECT_EQ(faces::yunet::nms({{std::nullopt, a, 0.9f}, {std::nullopt, {0, 0, 0.31f, 1}, 0.8f}}, 0.3f, 8).size(), 1u);
  auto ties = faces::yunet::nms({{std::nullopt, {0.5f, 0, 0, 0}, 0.7f}, {std::nullopt, {0.5f, 0, 0, 0}, 0.7f}}, 0.3f, 8);
  EXPECT_EQ(ties.size(), 2u);  // zero-area boxes never overlap
}

// ---- alignment

TEST(Align, LandmarksOnTheTemplateSampleAnUprightGrid) {
  const std::uint32_t side = 960;
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(side) * side * 3);
  for (std::uint32_t y = 0; y < side; ++y)
    for (std::uint32_t x = 0; x < side; ++x)
      for (int c = 0; c < 3; ++c) frame[(static_cast<std::size_t>(y) * side + x) * 3 + c] = (x + 2 * y + c) % 256;
  // The template scaled by 8: A = 8, C = 0, no shift.
  const float tx[5] = {38.2946f, 73.5318f, 56.0252f, 41.5493f, 70.7299f};
  const float ty[5] = {51.6963f, 51.5014f, 71.7366f, 92.3655f, 92.2041f};
  faces::Landmarks marks;
  for (int k = 0; k < 5; ++k) marks[k] = {tx[k] * 8 / side, ty[k] * 8 / side};
  auto out = faces::align::align_face(frame, side, {0.1f, 0.1f, 0.5f, 0.5f}, marks, 1.0f);
  ASSERT_EQ(out.size(), faces::align::kAlignedSize);
  for (int u : {0, 7, 50}) {
    for (int i : {0, 13, 111}) {
      const float want = static_cast<float>((8 * i + 2 * 8 * u) % 256);
      EXPECT_NEAR(out[static_cast<std::size_t>(u) * 112 + i], want, 0.05f) << u << "," << i;
    }
  }
  // All landmarks at one point fall back to the box crop, which repeats the edge.
  faces::Landmarks point;
  point.fill({0.5f, 0.5f});
  const FaceBox corner{0.0f, 0.0f, 0.1f, 0.1f};
  EXPECT_EQ(faces::align::align_face(frame, side, corner, point, 1.0f),
            faces::align::align_face(frame, side, corner, std::nullopt, 1.0f));
  auto crop = faces::align::align_face(frame, side, corner, std::nullopt, 1.0f);
  EXPECT_EQ(crop[0], crop[1]);  // the first columns lie left of the frame: clamped to x = 0, y = 0

  // A frame in the picture's own proportions (2 : 1) is not squeezed: the
  // same upright grid; aligned on eyes and mouth, the nose may move sideways.
  const faces::FrameSize wide{480, 240};
  std::vector<std::uint8_t> wide_frame(static_cast<std::size_t>(wide.width) * wide.height * 3);
  for (std::uint32_t y = 0; y < wide.height; ++y)
    for (std::uint32_t x = 0; x < wide.width; ++x)
      for (int c = 0; c < 3; ++c)
        wide_frame[(static_cast<std::size_t>(y) * wide.width + x) * 3 + c] = (x + 2 * y + c) % 256;
  faces::Landmarks wide_marks, turned;
  for (int k = 0; k < 5; ++k) wide_marks[k] = {tx[k] * 8 / wide.width, ty[k] * 8 / wide.height};
  turned = wide_marks;
  turned[2].x += 0.05f;
  const faces::FrameView view{wide_frame, wide};
  auto straight = faces::align::align_face(view, {0.1f, 0.1f, 0.5f, 0.5f}, wide_marks, 2.0f);
  for (int u : {0, 7, 25})
    for (int i : {0, 13, 50})
      EXPECT_NEAR(straight[static_cast<std::size_t>(u) * 112 + i], static_cast<float>((8 * i + 16 * u) % 256), 0.05f)
          << u << "," << i;
  auto on_eyes = faces::align::align_on_eyes_and_mouth(view, {0.1f, 0.1f, 0.5f, 0.5f}, turned, 2.0f);
  for (std::size_t at : {0u, 7u * 112 + 13, 25u * 112 + 50}) EXPECT_NEAR(on_eyes[at], straight[at], 0.05f);
  EXPECT_NE(faces::align::align_face(view, {0.1f, 0.1f, 0.5f, 0.5f}, turned, 2.0f)[25 * 112 + 50],
            straight[25 * 112 + 50]);
}

// ---- tracker

std::vector<faces::SampledFrame> frames_with(const std::vector<std::vector<FaceBox>>& boxes) {
  std::vector<faces::SampledFrame> frames;
  for (std::size_t k = 0; k < boxes.size(); ++k) {
    faces::SampledFrame f{static_cast<std::int64_t>(k * 125), {}};
    for (const auto& b : boxes[k]) f.detections.push_back({std::nullopt, b, 0.9f});
    frames.push_back(f);
  }
  return frames;
}

std::vector<std::vector<FaceBox>> seen_on(std::size_t count, std::initializer_list<std::pair<std::size_t, std::size_t>> runs,
                                          FaceBox box = {0.4f, 0.4f, 0.2f, 0.2f}) {
  std::vector<std::vector<FaceBox>> out(count);
  for (auto [from, to] : runs)
    for (std::size_t k = from; k <= to; ++k) out[k].push_back(box);
  return out;
}

TEST(Tracker, LengthGapAndCutRules) {
  const faces::FacesOptions o;
  using faces::track::build_tracks;
  EXPECT_TRUE(build_tracks({}, {}, o).empty());
  EXPECT_TRUE(build_tracks(frames_with(seen_on(5, {{0, 4}})), {}, o).empty());
  auto one = build_tracks(frames_with(seen_on(6, {{0, 5}})), {}, o);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id, 0u);
  EXPECT_EQ(one[0].person_id, 0u);
  EXPECT_EQ(build_tracks(frames_with(seen_on(31, {{0, 9}, {25, 30}})), {}, o).size(), 1u);
  EXPECT_EQ(build_tracks(frames_with(seen_on(32, {{0, 9}, {26, 31}})), {}, o).size(), 2u);
  auto cut = build_tracks(frames_with(seen_on(21, {{0, 20}})), {1250}, o);  // frame 10's time
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].observations.size(), 10u);
  EXPECT_EQ(cut[1].observations.front().ts_ms, 1250);
  EXPECT_EQ(build_tracks(frames_with(seen_on(21, {{0, 20}})), {-5, 0, 9000}, o).size(), 1u);
}

// A frame sampled at t shows the video's last frame before t + 62.5 ms (at
// 8 a second), so a cut at most that much later is already on it.
TEST(Tracker, ACutBeginsOnTheFirstSampledFrameThatShowsIt) {
  using faces::track::cuts_as_sampled;
  struct Case {
    std::int64_t cut, first_shown;
  };
  const Case cases[] = {{10500, 10500}, {10520, 10500}, {10560, 10500}, {10600, 10625},
                        {10440, 10500}, {10430, 10375}, {0, 0},         {-40, 0}};
  for (const auto& c : cases) EXPECT_EQ(cuts_as_sampled({c.cut}, 8.0f), Ints{c.first_shown}) << c.cut;
  EXPECT_EQ(cuts_as_sampled({10600, 10520, 10560}, 8.0f), (Ints{10500, 10625}));
  // The frame at 1250 ms shows the shot cut at 1270 ms: its face is the next track's.
  auto cut = faces::track::build_tracks(frames_with(seen_on(21, {{0, 20}})), cuts_as_sampled({1270}, 8.0f),
                                        faces::FacesOptions{});
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[1].observations.front().ts_ms, 1250);
}

TEST(Tracker, GreedyAssignmentPrefersOverlapThenOrder) {
  const faces::FacesOptions o;
  const FaceBox base{0.4f, 0.4f, 0.2f, 0.2f};
  const FaceBox close{0.41f, 0.4f, 0.2f, 0.2f};
  const FaceBox near{0.45f, 0.4f, 0.2f, 0.2f};
  std::vector<std::vector<FaceBox>> boxes(12);
  boxes[0] = {base};
  for (std::size_t k = 1; k < 12; ++k) boxes[k] = {near, close};  // the closer box continues the track
  auto tracks = faces::track::build_tracks(frames_with(boxes), {}, o);
  ASSERT_EQ(tracks.size(), 2u);
  for (const auto& t : tracks)
    if (t.observations.front().ts_ms == 0) EXPECT_EQ(t.observations[1].bbox, close);
  // A track ended by the gap is numbered before an earlier one still open at the end.
  std::vector<std::vector<FaceBox>> gap(40);
  for (std::size_t k = 0; k < 40; ++k) gap[k].push_back({0.0f, 0.0f, 0.1f, 0.1f});
  for (std::size_t k = 5; k < 12; ++k) gap[k].push_back({0.7f, 0.7f, 0.1f, 0.1f});
  auto ordered = faces::track::build_tracks(frames_with(gap), {}, o);
  ASSERT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered[0].observations.front().ts_ms, 625);
}

// ---- smoothing, primary scores, persons

std::vector<FaceObservation> observed(std::initializer_list<std::pair<std::int64_t, float>> xs) {
  std::vector<FaceObservation> out;
  for (auto [t, x] : xs) out.push_back({t, {x, 0.25f, 0.25f, 0.25f}, 0.9f});
  return out;
}

// A face followed over embedding frames is described on the first four of
// its stretch, then on every eighth, and while its picture stays as it was
// only on every eighth; a face lost for a frame, or one that changed its
// look, starts a new stretch; a new face is described at once.
TEST(Stretches, AFollowedFaceIsDescribedLessOftenUntilItsStretchEnds) {
  auto look = [](float tilt) {
    std::vector<float> v(faces::stretch::kLookSide * faces::stretch::kLookSide);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<float>(i) * 0.37f + tilt);
    float length = 0;
    for (float x : v) length += x * x;
    for (float& x : v) x /= std::sqrt(length);
    return v;
  };
  // A frame's look at a box: `tilt` for the left face (x below 0.55), `right`
  // for the right one, turning by `spread` per unit of the box's place (a
  // box a pixel off sees another thumbnail of a small face).
  auto picture = [&](float tilt, float spread = 0.0f, float right = 1.0f) {
    return [=](const faces::FaceBox& b) { return look((b.x < 0.55f ? tilt : right) + spread * (b.x - 0.4f)); };
  };
  FaceDetection face;
  face.bbox = {0.4f, 0.3f, 0.1f, 0.18f};
  FaceDetection moved = face;
  moved.bbox.x += 0.01f;
  FaceDetection far = face;
  far.bbox.x = 0.7f;

  // Between embedding frames the face is followed too. A picture that
  // changes a little every time (0.3 apart: a correlation of 0.955) is the
  // same face described as its stretch goes; an unchanged one is described
  // only every eighth embedding frame.
  for (const float change : {0.3f, 0.0f}) {
    SCOPED_TRACE(change > 0 ? "a changing picture" : "an unchanged picture");
    faces::stretch::Watch watch;
    std::vector<bool> described;
    for (int k = 0; k < 12; ++k) {
      const float tilt = k % 2 ? change : 0.0f;
      described.push_back(faces::stretch::next_frame(watch, {k % 2 ? moved : face}, picture(tilt), true, 0).at(0));
      EXPECT_EQ(faces::stretch::next_frame(watch, {face}, picture(tilt + 0.05f), false, 0), std::vector<bool>{false});
    }
    if (change > 0)
      EXPECT_EQ(described,
                (std::vector<bool>{true, true, true, true, false, false, false, false, false, false, false, true}));
    else
      EXPECT_EQ(described,
                (std::vector<bool>{true, false, false, false, false, false, false, false, false, false, false, true}));
  }

  struct Case {
    const char* what;
    FaceDetection next;
    float tilt, spread;
    bool skip_a_frame;
    bool described;
  };
  const Case cases[] = {
      {"the same face", face, 0.0f, 0.0f, false, false},
      {"its box a little off, which sees another thumbnail", moved, 0.0f, 70.0f, false, false},
      {"not found on one frame", face, 0.0f, 0.0f, true, true},
      {"another look in the same place", face, 2.0f, 0.0f, false, true},
      {"elsewhere", far, 0.0f, 0.0f, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    faces::stretch::Watch w;
    for (int k = 0; k < 6; ++k) faces::stretch::next_frame(w, {face}, picture(0.0f), true, 0);
    if (c.skip_a_frame) faces::stretch::next_frame(w, {}, picture(0.0f), false, 0);
    EXPECT_EQ(faces::stretch::next_frame(w, {c.next}, picture(c.tilt, c.spread), true, 0), std::vector<bool>{c.described});
  }
  // Two faces at once are followed each on its own.
  faces::stretch::Watch two;
  for (int k = 0; k < 6; ++k) faces::stretch::next_frame(two, {face, far}, picture(0.0f), true, 0);
  EXPECT_EQ(faces::stretch::next_frame(two, {far, face}, picture(0.0f), true, 0), (std::vector<bool>{false, false}));
  EXPECT_EQ(faces::stretch::next_frame(two, {far, face}, picture(1.0f, 0.0f, 0.0f), true, 0),
            (std::vector<bool>{true, true}));

  // Between its descriptions a followed face carries the last one, on
  // embedding frames and the others alike; a face not followed carries none.
  faces::stretch::Watch carried;
  faces::stretch::next_frame(carried, {face}, picture(0.0f), true, 6000);
  faces::stretch::next_frame(carried, {moved}, picture(0.0f), false, 6125);
  const auto description = faces::stretch::carried_description(carried, moved.bbox);
  ASSERT_TRUE(description.has_value());
  EXPECT_EQ(description->ts_ms, 6000);
  EXPECT_EQ(description->box, face.bbox);
  EXPECT_FALSE(faces::stretch::carried_description(carried, far.bbox).has_value());
}

TEST(Smooth, ResamplesOnTheGridAndSmoothsBothWays) {
  using faces::smooth::smooth_path;
  auto grid = smooth_path(observed({{0, 0.5f}, {125, 0.5f}, {250, 0.5f}}), 125, 0.4f);
  ASSERT_EQ(grid.size(), 3u);
  EXPECT_EQ(grid[2].ts_ms, 250);
  EXPECT_EQ(grid[1].bbox, (FaceBox{0.5f, 0.25f, 0.25f, 0.25f}));  // still boxes stay exact
  auto gap = smooth_path(observed({{0, 0.0f}, {300, 1.0f}}), 125, 0.0f);
  ASSERT_EQ(gap.size(), 4u);
  EXPECT_EQ((Ints{gap[0].ts_ms, gap[1].ts_ms, gap[2].ts_ms, gap[3].ts_ms}), (Ints{0, 125, 250, 300}));
  EXPECT_FLOAT_EQ(gap[3].bbox.x, 0.0f);  // factor 0 keeps the first value throughout
  auto two = smooth_path(observed({{0, 0.0f}, {125, 1.0f}}), 125, 0.4f);
  EXPECT_FLOAT_EQ(two[0].bbox.x, 0.24f);
  EXPECT_FLOAT_EQ(two[1].bbox.x, 0.4f);
  auto unsmoothed = smooth_path(observed({{0, 0.0f}, {300, 1.0f}}), 125, 1.0f);
  EXPECT_NEAR(unsmoothed[1].bbox.x, 125.0f / 300.0f, 1e-6);
  EXPECT_EQ(smooth_path(observed({{7, 0.3f}}), 125, 0.4f).size(), 1u);
  EXPECT_EQ(smooth_path(observed({{0, 0.3f}, {500, 0.1f}}), 0, 0.4f).size(), 2u);
}

TEST(Persons, PrimaryScoresEmbeddingsAndMerging) {
  FaceTrack centred;
  for (int i = 0; i < 4; ++i) centred.observations.push_back({i * 125, {0.375f, 0.375f, 0.25f, 0.25f}, 0.9f});
  FaceTrack corner;
  corner.observations.push_back({0, {0.95f, 0.95f, 0.1f, 0.1f}, 0.9f});  // centred on the corner
  std::vector<FaceTrack> tracks = {centred, corner};
  faces::smooth::score_primary(tracks);
  EXPECT_FLOAT_EQ(tracks[0].primary_score, 0.225f);
  EXPECT_NEAR(tracks[1].primary_score, 0.0f, 1e-6);

  faces::EmbeddingTable table;
  table[faces::embedding_key(0, centred.observations[0].bbox)] = {1.0f, 0.0f};
  table[faces::embedding_key(125, centred.observations[1].bbox)] = {0.0f, 1.0f};
  const faces::PersonMeasure cosine{"cosine", 0.4f};
  auto embeddings = faces::track_embeddings(tracks, table, {}, cosine);
  EXPECT_NEAR(embeddings[0][0], std::sqrt(0.5f), 1e-6);
  EXPECT_TRUE(embeddings[1].empty());
  // A Euclidean descriptor's track embedding is the plain mean.
  EXPECT_FLOAT_EQ(faces::track_embeddings(tracks, table, {}, {"euclidean", 0.6f})[0][0], 0.5f);
  // A track described on none of its frames takes the descriptions its faces
  // carry, each once; a track's own descriptions win over carried ones.
  FaceTrack carrying;
  for (int i = 2; i < 5; ++i) carrying.observations.push_back({i * 125, {0.4f, 0.375f, 0.25f, 0.25f}, 0.9f});
  const auto first = faces::embedding_key(0, centred.observations[0].bbox);
  const auto second = faces::embedding_key(125, centred.observations[1].bbox);
  faces::CarriedTable carried;
  carried[faces::embedding_key(250, carrying.observations[0].bbox)] = first;
  carried[faces::embedding_key(375, carrying.observations[1].bbox)] = first;
  carried[faces::embedding_key(500, carrying.observations[2].bbox)] = second;
  carried[faces::embedding_key(250, centred.observations[2].bbox)] = first;
  const auto with_carried = faces::track_embeddings({centred, carrying}, table, carried, cosine);
  EXPECT_EQ(with_carried[0], embeddings[0]);
  ASSERT_EQ(with_carried[1].size(), 2u);
  EXPECT_NEAR(with_carried[1][0], std::sqrt(0.5f), 1e-6);
  EXPECT_NEAR(with_carried[1][1], std::sqrt(0.5f), 1e-6);
  faces::assign_persons(tracks, embeddings, cosine);
  EXPECT_EQ(tracks[0].person_id, 0u);
  EXPECT_EQ(tracks[1].person_id, 1u);  // no embedding: a person of its own, after the groups
  EXPECT_TRUE(tracks[0].is_primary);
  EXPECT_FALSE(tracks[1].is_primary);

  // Person A (0.2 + 0.1) beats B (0.25): both of A's tracks are primary.
  std::vector<FaceTrack> abc(3);
  abc[0].primary_score = 0.2f, abc[1].primary_score = 0.25f, abc[2].primary_score = 0.1f;
  faces::mark_primary_person(abc, {0, 1, 0});
  EXPECT_TRUE(abc[0].is_primary && abc[2].is_primary && !abc[1].is_primary);

  std::vector<FaceTrack> stored(3), fresh(2);
  stored[0].id = 0, stored[1].id = 3, stored[2].id = 9;
  for (auto* list : {&stored, &fresh})
    for (auto& t : *list) t.embedding = {1.0f, 0.0f};
  fresh[0].id = 0, fresh[1].id = 1;
  auto merged = faces::merge_tracks(stored, fresh, cosine);
  ASSERT_EQ(merged.size(), 5u);
  EXPECT_EQ(merged[3].id, 10u);
  EXPECT_EQ(merged[4].id, 11u);
  for (const auto& t : merged) EXPECT_EQ(t.person_id, 0u);
}

// ---- tracks across range boundaries

// A track seen every 125 ms from `from` to `to` (inclusive) at box x.
FaceTrack seen(std::uint64_t id, std::int64_t from, std::int64_t to, float x, std::vector<float> embedding) {
  FaceTrack t;
  t.id = id;
  for (std::int64_t ts = from; ts <= to; ts += 125) t.observations.push_back({ts, {x, 0.3f, 0.2f, 0.3f}, 0.9f});
  t.path = faces::smooth::smooth_path(t.observations, 125, 0.4f);
  t.primary_score = 0.1f;
  t.embedding = std::move(embedding);
  return t;
}

TEST(Persons, ATrackCutAtARangeBoundaryIsJoinedWhenTheSameFaceGoesOn) {
  const faces::FacesOptions options;
  const faces::PersonMeasure measure{"euclidean", 0.6f};
  const std::vector<float> her = {0.1f, 0.2f}, her_again = {0.15f, 0.25f}, other = {0.9f, 0.9f};
  // The first range ends at 71630 ms: its last frame is 71625, the next
  // range's first 71750.
  const Ints boundary = {71630};
  struct Case {
    const char* what;
    FaceTrack before, after;
    Ints cuts;
    std::size_t tracks;
  };
  const Case cases[] = {
      {"the same face goes on", seen(0, 70000, 71625, 0.3f, her), seen(1, 71750, 73000, 0.31f, her_again), {}, 1},
      {"a missed frame or two", seen(0, 70000, 71500, 0.3f, her), seen(1, 72000, 73000, 0.3f, her_again), {}, 1},
      {"without descriptors, by the box", seen(0, 70000, 71625, 0.3f, {}), seen(1, 71750, 73000, 0.3f, {}), {}, 1},
      {"a shot cut between", seen(0, 70000, 71625, 0.3f, her), seen(1, 71750, 73000, 0.3f, her), {71700}, 2},
      {"another person in the same place", seen(0, 70000, 71625, 0.3f, her), seen(1, 71750, 73000, 0.3f, other),
       {}, 2},
      {"elsewhere in the frame", seen(0, 70000, 71625, 0.1f, her), seen(1, 71750, 73000, 0.6f, her), {}, 2},
      {"ranges far apart", seen(0, 68000, 69000, 0.3f, her), seen(1, 71750, 73000, 0.3f, her), {}, 2},
      {"no boundary between", seen(0, 70000, 71000, 0.3f, her), seen(1, 71250, 71500, 0.3f, her), {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto joined = faces::join_at_boundaries({c.before, c.after}, boundary, c.cuts, options, measure);
    ASSERT_EQ(joined.size(), c.tracks);
    if (c.tracks != 1) continue;
    const auto& t = joined.front();
    EXPECT_EQ(t.id, 0u);
    EXPECT_EQ(t.observations.size(), c.before.observations.size() + c.after.observations.size());
    EXPECT_EQ(t.path.front().ts_ms, c.before.observations.front().ts_ms);
    EXPECT_EQ(t.path.back().ts_ms, 73000);
    EXPECT_FLOAT_EQ(t.primary_score, 0.2f);
    EXPECT_TRUE(t.is_primary);
  }
  // The later piece is joined to the earlier one whichever comes first in the list.
  auto reversed = faces::join_at_boundaries({seen(4, 71750, 73000, 0.3f, her), seen(2, 70000, 71625, 0.3f, her)},
                                            boundary, {}, options, measure);
  ASSERT_EQ(reversed.size(), 1u);
  EXPECT_EQ(reversed[0].id, 2u);
  EXPECT_EQ(reversed[0].observations.front().ts_ms, 70000);
  // Two people side by side, both cut at the boundary: each goes on as itself.
  auto pair = faces::join_at_boundaries({seen(0, 70000, 71625, 0.1f, her), seen(1, 70000, 71625, 0.6f, other),
                                         seen(2, 71750, 73000, 0.6f, other), seen(3, 71750, 73000, 0.1f, her)},
                                        boundary, {}, options, measure);
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_FLOAT_EQ(pair[0].observations.back().bbox.x, 0.1f);
  EXPECT_FLOAT_EQ(pair[1].observations.back().bbox.x, 0.6f);
  EXPECT_NE(pair[0].person_id, pair[1].person_id);
}

// ---- clustering

TEST(Cluster, LabelsFollowGroupsThresholdAndWeights) {
  using pipeline::cluster::cluster_embeddings;
  const std::vector<float> A = {1, 0, 0}, B = {0, 1, 0}, C = {0, 0.8f, 0.6f};
  EXPECT_TRUE(cluster_embeddings({}, {}, 0.5f).empty());
  EXPECT_EQ(cluster_embeddings({{}, {}, {}}, {}, 0.5f), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(cluster_embeddings({{}, A, {}}, {}, 0.5f), (std::vector<std::uint64_t>{1, 0, 2}));
  EXPECT_EQ(cluster_embeddings({A, B, C}, {}, 0.5f), (std::vector<std::uint64_t>{0, 1, 1}));
  EXPECT_EQ(cluster_embeddings({B, A, C}, {}, 0.5f), (std::vector<std::uint64_t>{0, 1, 0}));
  EXPECT_EQ(cluster_embeddings({B, C}, {}, 0.8f), (std::vector<std::uint64_t>{0, 0}));  // exactly the threshold
  EXPECT_EQ(cluster_embeddings({B, C}, {}, 0.81f), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(cluster_embeddings({{1, 0}, {1, 0, 0}}, {}, 0.0f), (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(cluster_embeddings({{1, 0}, {1, 0, 0}}, {}, 0.01f), (std::vector<std::uint64_t>{0, 1}));
  // Weights 3 and 1: the merged pair's similarity to D is (3 × 0.9 + 1 × 0.1) ÷ 4 = 0.7.
  const std::vector<float> P = {1, 0}, Q = {0.9f, std::sqrt(1 - 0.81f)};
  const std::vector<float> D = {0.9f, -std::sqrt(1 - 0.81f)};
  const auto merged = cluster_embeddings({P, Q, D}, {3, 1}, 0.69f);
  EXPECT_EQ(merged[0], merged[2]);
  // By Euclidean distance: E and F lie 0.5 apart, G 3 from both; the
  // threshold is the largest distance that joins, and a longer vector is
  // not "more alike" as its dot product would make it.
  using pipeline::cluster::Measure;
  const std::vector<float> E = {0, 0}, F = {0.3f, 0.4f}, G = {3, 0};
  EXPECT_EQ(cluster_embeddings({E, F, G}, {}, 0.5f, Measure::Euclidean), (std::vector<std::uint64_t>{0, 0, 1}));
  EXPECT_EQ(cluster_embeddings({E, F, G}, {}, 0.49f, Measure::Euclidean), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(cluster_embeddings({F, G, {30, 0}}, {}, 0.6f, Measure::Euclidean), (std::vector<std::uint64_t>{0, 1, 2}));
  // Many members: the threaded matrix gives the same labels as one thread.
  std::vector<std::vector<float>> many;
  for (int i = 0; i < 600; ++i) many.push_back({std::cos(i * 0.01f), std::sin(i * 0.01f)});
  std::vector<const std::vector<float>*> members;
  for (const auto& m : many) members.push_back(&m);
  EXPECT_EQ(pipeline::cluster::similarity_matrix(members, 1), pipeline::cluster::similarity_matrix(members, 4));
}

// ---- follow paths

FaceTrack track_at(std::uint64_t person, Ints times, bool primary = false) {
  FaceTrack t;
  t.person_id = person;
  t.is_primary = primary;
  for (auto ts : times) t.path.push_back({ts, {0.4f, 0.4f, 0.2f, 0.2f}});
  return t;
}

Ints times_of(const faces::FollowPath& p) {
  Ints out;
  for (const auto& pt : p.points) out.push_back(pt.ts_ms);
  return out;
}

TEST(FollowPaths, PointsAroundTheWindow) {
  using faces::build_follow_paths;
  EXPECT_TRUE(build_follow_paths({}, 0, 1000, {}, 375).empty());
  EXPECT_TRUE(build_follow_paths({track_at(0, {5000, 6000})}, 0, 1000, {}, 375).empty());
  auto between = build_follow_paths({track_at(0, {1000, 2000})}, 1200, 1800, {}, 375);
  ASSERT_EQ(between.size(), 1u);
  EXPECT_EQ(times_of(between[0]), (Ints{1000, 2000}));
  auto around = build_follow_paths({track_at(0, {900, 1000, 1500, 2100, 2200})}, 1000, 2000, {}, 375);
  EXPECT_EQ(times_of(around[0]), (Ints{900, 1000, 1500, 2100}));
  auto through = build_follow_paths({track_at(0, {0, 5000})}, 1000, 2000, {}, 375);
  EXPECT_TRUE(through[0].cuts.empty());
  auto ordered = build_follow_paths({track_at(3, {0, 5000}), track_at(1, {0, 5000}, true)}, 1000, 2000, {}, 375);
  ASSERT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered[0].person_id, 1u);
  EXPECT_TRUE(ordered[0].is_primary);
}

TEST(FollowPaths, MomentsSnapToShotCutsAndHandovers) {
  using faces::build_follow_paths;
  const Ints cuts = {4800, 5200};
  auto snapped = build_follow_paths({track_at(0, {5000, 9000})}, 0, 10000, cuts, 375);
  EXPECT_EQ(snapped[0].cuts, (Ints{4800, 9000}));  // the tie goes to the earlier cut
  EXPECT_EQ(snapped[0].camera_cuts, (Ints{4800}));
  auto unsnapped = build_follow_paths({track_at(0, {5000, 9000})}, 0, 10000, {5301}, 375);
  EXPECT_EQ(unsnapped[0].camera_cuts, Ints{});
  // Another track ending at 4800: a handover at 4900.
  auto handover = build_follow_paths({track_at(0, {5000, 9000}), track_at(1, {1000, 4800})}, 4000, 10000, {}, 375);
  ASSERT_EQ(handover.size(), 2u);
  EXPECT_EQ(handover[0].camera_cuts, (Ints{4900}));
  // One person, two tracks: 375 ms apart give one camera cut, 376 give two moments.
  auto near = build_follow_paths({track_at(0, {0, 2000}), track_at(0, {2375, 6000})}, 1000, 5000, {}, 375);
  EXPECT_EQ(near[0].cuts, (Ints{2187}));
  EXPECT_EQ(near[0].camera_cuts, (Ints{2187}));
  auto far = build_follow_paths({track_at(0, {0, 2000}), track_at(0, {2376, 6000})}, 1000, 5000, {}, 375);
  EXPECT_EQ(far[0].cuts, (Ints{2000, 2376}));
  // A moment exactly at the window start is dropped; one at its end is kept.
  auto edges = build_follow_paths({track_at(0, {1000, 3000})}, 1000, 3000, {}, 375);
  EXPECT_EQ(edges[0].cuts, Ints{});
  auto end_kept = build_follow_paths({track_at(0, {1500, 3000})}, 1000, 4000, {}, 375);
  EXPECT_EQ(end_kept[0].cuts, (Ints{1500, 3000}));
}

TEST(FollowPaths, GapToleranceFollowsTheSampleRate) {
  const std::pair<float, std::int64_t> cases[] = {{8.0f, 375}, {4.0f, 750}, {0.25f, 6000}, {0.0f, 6000},
                                                  {10000.0f, 1}, {NAN, 6000}};
  for (auto [rate, want] : cases) EXPECT_EQ(faces::gap_tolerance_ms(rate), want) << rate;
}

// ---- the built-in embedder

TEST(BuiltInEmbedder, DescriptorIsUnitLengthAndIgnoresBrightness) {
  std::vector<float> aligned(faces::align::kAlignedSize);
  for (std::size_t i = 0; i < aligned.size(); ++i) aligned[i] = static_cast<float>((i * 37) % 200);
  auto a = faces::crop_descriptor(aligned);
  for (auto& v : aligned) v += 30.0f;
  auto brighter = faces::crop_descriptor(aligned);
  float norm = 0, dot = 0;
  for (std::size_t i = 0; i < a.size(); ++i) norm += a[i] * a[i], dot += a[i] * brighter[i];
  EXPECT_NEAR(norm, 1.0f, 1e-4);
  EXPECT_NEAR(dot, 1.0f, 1e-4);

  // A face and its mirror image give one descriptor.
  std::vector<float> mirrored(aligned.size());
  constexpr std::size_t side = faces::align::kSide;
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < side; ++y)
      for (std::size_t x = 0; x < side; ++x)
        mirrored[(c * side + y) * side + x] = aligned[(c * side + y) * side + (side - 1 - x)];
  auto b = faces::crop_descriptor(mirrored);
  dot = 0;
  for (std::size_t i = 0; i < b.size(); ++i) dot += brighter[i] * b[i];
  EXPECT_NEAR(dot, 1.0f, 1e-4);
}

}  // namespace
