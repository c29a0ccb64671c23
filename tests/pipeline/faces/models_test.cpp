// The face models through the inference layer, on generated models.
#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/faces/arcface.hpp"
#include "pipeline/faces/models.hpp"
#include "pipeline/faces/yunet.hpp"
#include "support/analysis_fixture.hpp"
#include "support/test_models.hpp"

namespace {

namespace faces = pipeline::faces;
// Side in pixels of the square rgb24 frames handed to the detector and the embedder; box fractions
// times this give pixels, so one pixel is 1/960.
constexpr std::uint32_t kSide = 960;

// Black frame with one white 8×8 block whose top-left pixel is (col, row). Both must stay at or
// below 952: a larger row writes past the buffer, a larger col wraps into the next pixel row.
std::vector<std::uint8_t> frame_with_white_block(std::uint32_t row, std::uint32_t col) {
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(kSide) * kSide * 3, 0);
  for (std::uint32_t y = row; y < row + 8; ++y)
    for (std::uint32_t x = col; x < col + 8; ++x)
      for (int c = 0; c < 3; ++c) frame[(static_cast<std::size_t>(y) * kSide + x) * 3 + c] = 255;
  return frame;
}

TEST(FaceModels, DetectorDecodesTheKnownFace) {
  const auto model = test_models::models_dir() / "face_detector_known.onnx";
  faces::FacesOptions options;
  auto detector = faces::yunet::load_detector(model, options, 1, config::ort::GpuMode::CpuOnly);
  ASSERT_TRUE(detector.has_value()) << error::display(detector.error());
  ASSERT_EQ(detector->heads.size(), 3u);
  EXPECT_EQ(detector->heads[0], (faces::yunet::StrideHead{"cls_8", "bbox_8", "obj_8", "kps_8", 8}));

  // Row 16 and column 80 are multiples of the stride, so the block fills exactly one cell of the
  // stride-8 grid: column 10, row 2. A block off the grid would straddle cells.
  auto found = faces::yunet::detect(*detector, frame_with_white_block(16, 80), kSide);
  ASSERT_TRUE(found.has_value()) << error::display(found.error());
  ASSERT_EQ(found->size(), 1u);
  const auto& d = found->front();
  const float px = 1.0f / kSide;
  // Boxes are a top-left corner and a size, as fractions of the frame. The cell's centre is ((10 +
  // 0.5) × 8, (2 + 0.5) × 8) = (84, 20), and a 32-pixel box around it starts at (68, 4).
  EXPECT_NEAR(d.bbox.x, 68 * px, 1e-5);
  EXPECT_NEAR(d.bbox.y, 4 * px, 1e-5);
  EXPECT_NEAR(d.bbox.w, 32 * px, 1e-5);
  EXPECT_NEAR(d.bbox.h, 32 * px, 1e-5);
  EXPECT_GT(d.score, 0.99f);
  ASSERT_TRUE(d.landmarks.has_value());
  EXPECT_NEAR((*d.landmarks)[0].x, 76 * px, 1e-5);  // (10 - 0.5) × 8
  EXPECT_NEAR((*d.landmarks)[4].y, 28 * px, 1e-5);  // (2 + 1.5) × 8

  // A frame without a face is a success with an empty list, not an error.
  auto empty = faces::yunet::detect(*detector, std::vector<std::uint8_t>(kSide * kSide * 3, 0), kSide);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // One byte less than 960 × 960 × 3 = 2764800 must be refused before the frame is read as pixels.
  auto short_frame = faces::yunet::detect(*detector, std::vector<std::uint8_t>(kSide * kSide * 3 - 1), kSide);
  ASSERT_FALSE(short_frame.has_value());
  EXPECT_EQ(short_frame.error(), error::faces("frame is 2764799 bytes, expected 2764800 for 960x960 rgb24"));
}

TEST(FaceModels, EmbedderGivesUnitVectorsThatTellFacesApart) {
  const auto model = test_models::models_dir() / "w600k_mbf.onnx";
  auto embedder = faces::arcface::load_embedder(model, 1);
  ASSERT_TRUE(embedder.has_value()) << error::display(embedder.error());
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(kSide) * kSide * 3);
  // A repeatable pattern that varies with position (bytes 0, 138, 25, ...), so that crops from
  // different places hold different pixels; on a flat frame the two boxes would look alike.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>((i * 7919) % 251);
  const faces::FaceBox box{0.4f, 0.4f, 0.1f, 0.1f};
  auto a = faces::arcface::embed(*embedder, frame, kSide, box, std::nullopt, 1.0f).value();
  auto again = faces::arcface::embed(*embedder, frame, kSide, box, std::nullopt, 1.0f).value();
  auto other = faces::arcface::embed(*embedder, frame, kSide, {0.1f, 0.1f, 0.3f, 0.3f}, std::nullopt, 1.0f).value();
  ASSERT_EQ(a.size(), 512u);
  float norm = 0;
  for (float v : a) norm += v * v;
  // The sum of squares is compared without a root, since it is 1 exactly when the length is 1.
  EXPECT_NEAR(norm, 1.0f, 1e-4);
  // Compared bit for bit: an embedder that carried state from one call to the next would fail
  // here.
  EXPECT_EQ(a, again);
  EXPECT_NE(a, other);
}

TEST(FaceModels, MissingFilesFallBackAndBrokenOnesFail) {
  faces::FacesOptions options;
  // Without an assets folder to put the built-in models in, the cascade
  // (ctest runs each case in a process of its own).
  if (!config::assets::root_if_set()) {
    auto cascade = faces::open_detector("/no/such/detector.onnx", options, 1, config::ort::GpuMode::CpuOnly);
    ASSERT_TRUE(cascade.has_value()) << error::display(cascade.error());
    EXPECT_EQ(faces::kind_of(*cascade), faces::DetectorKind::Cascade);
    // The frame size depends on the detector that was opened, so callers must ask for it after
    // opening rather than assume the 960 used above.
    EXPECT_EQ(faces::frame_size(*cascade, options), (faces::FrameSize{640, 640}));
    auto crop = faces::open_embedder("/no/such/embedder.onnx", 1);
    ASSERT_TRUE(crop.has_value());
    EXPECT_EQ(faces::kind_of(*crop), faces::EmbedderKind::CropDescriptor);
    // The distance belongs to the embedder: this fallback is measured by cosine, the recognition
    // network below by euclidean distance.
    EXPECT_EQ(faces::person_measure(faces::kind_of(*crop)).distance, "cosine");
  }
  // With one, the built-in BlazeFace models are written there and used.
  analysis_fixture::work_dir();
  // The same absent path that gave the cascade above now gives BlazeFace, so the cascade checks
  // have to come before the assets folder is set up.
  auto detector = faces::open_detector("/no/such/detector.onnx", options, 1, config::ort::GpuMode::CpuOnly);
  ASSERT_TRUE(detector.has_value()) << error::display(detector.error());
  EXPECT_EQ(faces::kind_of(*detector), faces::DetectorKind::BlazeFace);
  EXPECT_TRUE(std::filesystem::exists(config::assets::model_path("blazeface-LICENSE.txt")));
  // This text is stored with an analysis, and one stored under another text is made again, so it
  // must name the models really used for these paths.
  EXPECT_EQ(faces::model_text("/no/such/detector.onnx", "/no/such/embedder.onnx"),
            "BlazeFace-tiled-256 + face-api-1.7.15-FaceRecognitionNet");
  EXPECT_EQ(faces::model_text(test_models::models_dir() / "face_detector_known.onnx",
                              test_models::models_dir() / "w600k_mbf.onnx"),
            std::string(faces::kModelText));
  // The built-in face-recognition network is written beside them and used.
  auto embedder = faces::open_embedder("/no/such/embedder.onnx", 1);
  ASSERT_TRUE(embedder.has_value()) << error::display(embedder.error());
  EXPECT_EQ(faces::kind_of(*embedder), faces::EmbedderKind::Recognition);
  EXPECT_TRUE(std::filesystem::exists(config::assets::model_path("face-api-LICENSE.txt")));
  EXPECT_EQ(faces::person_measure(faces::kind_of(*embedder)), (faces::PersonMeasure{"euclidean", 0.6f}));

  // A model without stride outputs names every output it has.
  auto wrong = faces::yunet::load_detector(test_models::models_dir() / "w600k_mbf.onnx", options, 1,
                                           config::ort::GpuMode::CpuOnly);
  // The file exists and loads as a model, but its only output is "embedding", so no stride head
  // can be built from it.
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(),
            error::faces("could not map YuNet outputs to stride heads; outputs were: [\"embedding\"]"));
}

}  // namespace
