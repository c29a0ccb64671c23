// The built-in face descriptor on real photographs: the converted network
// gives the descriptors face-api's own gives, and it tells real people of
// the same sex and age apart while keeping one person one across sizes and
// a mirror, as the pipeline's frames show them. Also the crop descriptor's
// measured threshold, kept as the last resort.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "pipeline/cluster.hpp"
#include "pipeline/faces/blazeface.hpp"
#include "pipeline/faces/builtin_files.hpp"
#include "pipeline/faces/models.hpp"
#include "pipeline/faces/persons.hpp"
#include "pipeline/faces/recognition.hpp"
#include "pipeline/faces/stretch.hpp"
#include "support/analysis_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace faces = pipeline::faces;
using faces::FrameSize;

// A 1080p video's frames as the faces stage reads them for the built-in
// detector and the recognition network: twice the detector's frame, which
// it shrinks for the detector.
constexpr FrameSize kFrame{456, 256};
constexpr FrameSize kRead{912, 512};
constexpr float kReadScale = 512.0f / 1080.0f;
constexpr float kAspect = 456.0f / 256.0f;

fs::path sample_photo(int n) {
  return fs::path(BROLVEK_FACEAPI_DIR) / "package" / "demo" / ("sample" + std::to_string(n) + ".jpg");
}

// A face in a photograph: the square around it (the face about 0.4 of its side).
struct Face {
  const char* who;
  fs::path photo;
  int x, y, side;
};
const Face kAstronaut{"the astronaut", analysis_fixture::kPortrait, 110, 13, 230};
const Face kHopper{"Grace Hopper", analysis_fixture::kGraceHopper, 60, 40, 400};
// Young women of the package's demo photographs, left to right.
const Face kPartyLeft{"sample 1, left", sample_photo(1), 360, 300, 360};
const Face kPartyMiddle{"sample 1, middle", sample_photo(1), 780, 390, 360};
const Face kPartyRight{"sample 1, right", sample_photo(1), 1400, 150, 360};
const Face kSofaRight{"sample 2, right", sample_photo(2), 1380, 60, 360};
const Face kGroupFirst{"sample 4, first", sample_photo(4), 160, 110, 360};
const Face kGroupSecond{"sample 4, second", sample_photo(4), 590, 30, 360};
const Face kGroupThird{"sample 4, third", sample_photo(4), 940, 100, 360};
const Face kGroupFourth{"sample 4, fourth", sample_photo(4), 1200, 60, 360};

// The face as a 1080p video shows it `width` pixels wide, its square's
// corner at (x, y) of the detector's frame.
struct Frames {
  std::vector<std::uint8_t> read, detected;
};
struct Shot {
  Face face;
  int width;
  int x = 40, y = 20;
  bool mirrored = false;
};

Frames frames_of(const Shot& shot) {
  const int side = static_cast<int>(static_cast<float>(shot.width) * kReadScale / 0.4f);
  const std::string graph = "[0]crop=" + std::to_string(shot.face.side) + ":" + std::to_string(shot.face.side) + ":" +
                            std::to_string(shot.face.x) + ":" + std::to_string(shot.face.y) + ",scale=" +
                            std::to_string(side) + ":" + std::to_string(side) + (shot.mirrored ? ",hflip" : "") +
                            "[p];[1][p]overlay=" + std::to_string(2 * shot.x) + ":" + std::to_string(2 * shot.y);
  const std::vector<std::string> photo = {shot.face.photo.string()};
  return {analysis_fixture::composed_frame(photo, graph, kRead.width, kRead.height),
          analysis_fixture::composed_frame(photo, graph + ",scale=456:256:flags=area", kRead.width, kRead.height)};
}

class RealFaces : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto dir = analysis_fixture::work_dir() / "builtin-models";
    ASSERT_TRUE(faces::builtin::install(dir).has_value());
    auto detector = faces::blazeface::load_detector(dir, {}, 1, config::ort::GpuMode::CpuOnly);
    ASSERT_TRUE(detector.has_value()) << error::display(detector.error());
    detector_ = std::make_unique<faces::blazeface::BlazeFaceDetector>(std::move(*detector));
    auto net = faces::recognition::load_recogniser(dir / faces::builtin::kRecognitionFile, 1);
    ASSERT_TRUE(net.has_value()) << error::display(net.error());
    recogniser_ = std::make_unique<faces::Embedder>(faces::Embedder{std::move(*net)});
  }
  static void TearDownTestSuite() {
    detector_.reset();
    recogniser_.reset();
  }

  // The strongest face the detector finds in the shot's frame.
  static faces::FaceDetection detected(const std::vector<std::uint8_t>& rgb) {
    faces::blazeface::reset(*detector_);
    auto found = faces::blazeface::detect(*detector_, faces::FrameView{rgb, kFrame}).value();
    if (found.empty()) throw std::runtime_error("no face found");
    return found.front();
  }

  static std::vector<float> describe(const Shot& shot, faces::Embedder& embedder) {
    const auto frames = frames_of(shot);
    const auto face = detected(frames.detected);
    return faces::embed(embedder, faces::FrameView{frames.read, kRead}, face.bbox, face.landmarks, kAspect).value();
  }

  static inline std::unique_ptr<faces::blazeface::BlazeFaceDetector> detector_;
  static inline std::unique_ptr<faces::Embedder> recogniser_;
};

// The chips of a few real faces through the converted network and through
// face-api's own TensorFlow.js network, in Node: the same descriptors.
TEST_F(RealFaces, TheConvertedNetworkGivesTheOriginalsDescriptors) {
  const Shot shots[] = {{kAstronaut, 300}, {kHopper, 120, 200, 10, true}, {kPartyRight, 200}, {kGroupSecond, 80}};
  const fs::path chips_file = analysis_fixture::work_dir() / "chips.f32";
  const fs::path reference_file = analysis_fixture::work_dir() / "reference.f32";
  std::vector<std::vector<float>> ours;
  {
    std::ofstream chips(chips_file, std::ios::binary);
    auto& net = std::get<faces::recognition::Recogniser>(recogniser_->model);
    for (const auto& shot : shots) {
      const auto frames = frames_of(shot);
      const auto face = detected(frames.detected);
      ASSERT_TRUE(face.landmarks.has_value());
      auto chip = faces::recognition::face_chip(faces::FrameView{frames.read, kRead}, *face.landmarks, kAspect).value();
      // The reference takes rows of pixels; ours takes planes.
      constexpr std::size_t plane = faces::recognition::kChipSide * faces::recognition::kChipSide;
      std::vector<float> interleaved(faces::recognition::kChipSize);
      for (std::size_t i = 0; i < plane; ++i)
        for (std::size_t c = 0; c < 3; ++c) interleaved[i * 3 + c] = chip[c * plane + i];
      chips.write(reinterpret_cast<const char*>(interleaved.data()),
                  static_cast<std::streamsize>(interleaved.size() * sizeof(float)));
      ours.push_back(faces::recognition::describe_chip(net, std::move(chip)).value());
    }
  }
  const std::string command = "node " + std::string(BROLVEK_SCRIPTS_DIR) + "/face_api_reference.mjs '" +
                              (fs::path(BROLVEK_FACEAPI_DIR) / "package").string() + "' '" + chips_file.string() +
                              "' '" + reference_file.string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(reference_file, std::ios::binary);
  std::vector<float> reference(ours.size() * faces::recognition::kDescriptorSize);
  in.read(reinterpret_cast<char*>(reference.data()), static_cast<std::streamsize>(reference.size() * sizeof(float)));
  ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(reference.size() * sizeof(float)));
  for (std::size_t k = 0; k < ours.size(); ++k) {
    ASSERT_EQ(ours[k].size(), faces::recognition::kDescriptorSize);
    float worst = 0;
    for (std::size_t i = 0; i < ours[k].size(); ++i)
      worst = std::max(worst, std::abs(ours[k][i] - reference[k * faces::recognition::kDescriptorSize + i]));
    EXPECT_LT(worst, 1e-3f) << shots[k].face.who;
  }
}

struct Pair {
  Shot a, b;
  bool same;
};

// Same person: sizes from 60 to 300 pixels in 1080p, mirrored, placed
// elsewhere in the frame. Different persons: women of one age and look.
const Pair kPairs[] = {
    {{kAstronaut, 300}, {kAstronaut, 60, 300, 120}, true},
    {{kAstronaut, 300}, {kAstronaut, 120, 200, 40, true}, true},
    {{kAstronaut, 90, 100, 150}, {kAstronaut, 200, 250, 10, true}, true},
    {{kHopper, 300}, {kHopper, 90, 300, 100, true}, true},
    {{kPartyLeft, 250}, {kPartyLeft, 100, 280, 100, true}, true},
    {{kGroupSecond, 250}, {kGroupSecond, 90, 300, 120, true}, true},
    {{kSofaRight, 200}, {kSofaRight, 70, 200, 140}, true},
    {{kAstronaut, 200}, {kHopper, 200}, false},
    {{kPartyLeft, 200}, {kPartyMiddle, 200}, false},
    {{kPartyLeft, 200}, {kPartyRight, 200}, false},
    {{kPartyMiddle, 200}, {kSofaRight, 200}, false},
    {{kGroupFirst, 200}, {kGroupSecond, 200}, false},
    {{kGroupSecond, 200}, {kGroupThird, 200}, false},
    {{kGroupThird, 200}, {kGroupFourth, 200}, false},
    {{kGroupFirst, 200}, {kSofaRight, 200}, false},
    {{kAstronaut, 200}, {kGroupFourth, 200}, false},
};

std::string describe_pair(const Pair& p) {
  auto shot = [](const Shot& s) {
    return std::string(s.face.who) + " " + std::to_string(s.width) + " px" + (s.mirrored ? " mirrored" : "");
  };
  return shot(p.a) + " / " + shot(p.b);
}

TEST_F(RealFaces, TheNetworkKeepsOnePersonOneAndTellsTwoApart) {
  const auto measure = faces::person_measure(faces::EmbedderKind::Recognition);
  for (const auto& p : kPairs) {
    SCOPED_TRACE(describe_pair(p));
    const auto a = describe(p.a, *recogniser_), b = describe(p.b, *recogniser_);
    std::cout << "recognition distance " << pipeline::cluster::distance(a, b) << ": " << describe_pair(p) << "\n";
    EXPECT_EQ(faces::same_person(a, b, measure), p.same) << pipeline::cluster::distance(a, b);
  }
}

// A sampling run describes a face it follows less often: the same face a
// frame later (moved a little, a little larger) must be followed, and a cut
// to another woman of the same look in the same place must not be, or her
// face would go without a description of its own.
TEST_F(RealFaces, AFollowedFaceIsTheSameFaceAndACutToAnotherIsNot) {
  struct Step {
    Shot before, after;
    bool followed;
  };
  const Step steps[] = {
      {{kGroupSecond, 200, 40, 20}, {kGroupSecond, 204, 42, 21}, true},
      {{kAstronaut, 120, 100, 60}, {kAstronaut, 118, 103, 60}, true},
      {{kPartyLeft, 90, 200, 80}, {kPartyLeft, 92, 201, 80}, true},
      {{kGroupFirst, 200}, {kGroupSecond, 200}, false},
      {{kGroupSecond, 200}, {kGroupThird, 200}, false},
      {{kGroupThird, 200}, {kGroupFourth, 200}, false},
      {{kPartyLeft, 200}, {kPartyMiddle, 200}, false},
      {{kPartyMiddle, 120, 100, 60}, {kSofaRight, 120, 100, 60}, false},
      {{kAstronaut, 200}, {kHopper, 200}, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(describe_pair({step.before, step.after, step.followed}));
    faces::stretch::Watch watch;
    for (const auto* shot : {&step.before, &step.after}) {
      const auto frame = frames_of(*shot).detected;
      const auto face = detected(frame);
      auto look_at = [&](const faces::FaceBox& box) {
        return faces::stretch::face_look(faces::FrameView{frame, kFrame}, box);
      };
      if (shot == &step.after && !watch.faces.empty()) {
        const auto& before = watch.faces[0];
        std::cout << "look correlation " << faces::stretch::look_correlation(before.look, look_at(face.bbox))
                  << " (of the old box " << faces::stretch::look_correlation(before.look, look_at(before.box))
                  << "), overlap " << faces::iou(before.box, face.bbox) << ": "
                  << describe_pair({step.before, step.after, step.followed}) << "\n";
      }
      faces::stretch::next_frame(watch, {face}, look_at, true, 0);
    }
    ASSERT_EQ(watch.faces.size(), 1u);
    // A followed face has seen two embedding frames of its stretch; a new one its first.
    EXPECT_EQ(watch.faces[0].embedding_frames, step.followed ? 2u : 1u);
  }
}

// The last resort cannot keep every pair apart and together; its threshold,
// measured on these photographs, lies above every similarity it gives two
// women, so it never makes two people one, and keeps most pairs of one
// person together.
TEST_F(RealFaces, TheCropDescriptorsThresholdIsMeasured) {
  faces::Embedder crop;
  const auto measure = faces::person_measure(faces::EmbedderKind::CropDescriptor);
  std::size_t together = 0, same = 0;
  for (const auto& p : kPairs) {
    SCOPED_TRACE(describe_pair(p));
    const auto a = describe(p.a, crop), b = describe(p.b, crop);
    std::cout << "crop similarity " << pipeline::cluster::similarity(a, b) << ": " << describe_pair(p) << "\n";
    if (!p.same) EXPECT_FALSE(faces::same_person(a, b, measure)) << pipeline::cluster::similarity(a, b);
    same += p.same;
    together += p.same && faces::same_person(a, b, measure);
  }
  EXPECT_GE(together * 3, same * 2);
}

}  // namespace
