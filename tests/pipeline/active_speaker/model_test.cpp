// The active-speaker model runner on the generated model, and its checks.
#include <gtest/gtest.h>

#include "pipeline/active_speaker/asd.hpp"
#include "support/test_models.hpp"

namespace {

namespace asd = pipeline::active_speaker::asd;
using platform::onnx_model::TensorInfo;

// The path is built on the first call and kept, so the returned reference stays valid for every
// test.
const std::filesystem::path& model() {
  static const auto path = test_models::models_dir() / asd::kModelFile;
  return path;
}

TEST(AsdModel, ScoresMatchTheReferenceOutputs) {
  auto session = asd::asd_session(model(), 1, config::ort::GpuMode::CpuOnly);
  ASSERT_TRUE(session) << error::display(session.error());
  EXPECT_EQ(session->audio_input_name, "audioFeature");
  EXPECT_EQ(session->video_input_name, "videoFeature");
  EXPECT_EQ(session->output_name, "speaking_score");
  const auto expected = test_models::read_expected(model());
  const auto& video = expected.inputs.at("videoFeature").data;
  std::vector<std::vector<std::uint8_t>> crops(3, std::vector<std::uint8_t>(asd::kCropBytes));
  // The reference input is one flat run, crop after crop: pixel i of crop k is at k × 12544 + i,
  // so crop 2 starts at 25088. The values go back to bytes because the scorer takes byte crops.
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t i = 0; i < asd::kCropBytes; ++i) crops[k][i] = static_cast<std::uint8_t>(video[k * asd::kCropBytes + i]);
  const auto& audio = expected.inputs.at("audioFeature").data;
  const std::vector<float> rows(audio.begin(), audio.end());
  auto scores = asd::asd_scores(*session, crops, rows);
  ASSERT_TRUE(scores) << error::display(scores.error());
  const auto& want = expected.outputs.at("speaking_score").data;
  ASSERT_EQ(scores->size(), 3u);
  // The scores are floating-point results, so they are compared within a small tolerance and not
  // for equality.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR((*scores)[i], want[i], 1e-4) << i;
}

TEST(AsdModel, BatchChecksComeBeforeTheModel) {
  auto session = asd::asd_session(model(), 1, config::ort::GpuMode::CpuOnly).value();
  // No crops gives no scores and no error, even though the same 25 floats are refused below once
  // there are crops to score.
  EXPECT_TRUE(asd::asd_scores(session, {}, std::vector<float>(25)).value().empty());
  std::vector<std::vector<std::uint8_t>> crops(4, std::vector<std::uint8_t>(asd::kCropBytes, 7));
  // An MFCC row has 13 values, so 25 floats are one full row and 12 left over.
  auto odd_audio = asd::asd_scores(session, crops, std::vector<float>(25));
  ASSERT_FALSE(odd_audio);
  EXPECT_EQ(odd_audio.error(), error::active_speaker("MFCC buffer of 25 floats is not a multiple of 13"));
  // Shortening the last crop shows that the check reaches every crop and names the bad one by its
  // index from 0.
  crops[3].pop_back();
  // 4 × 4 × 13 = 208 floats make 16 whole rows, so the audio passes its check and the crop's
  // length is what fails.
  auto short_crop = asd::asd_scores(session, crops, std::vector<float>(4 * 4 * 13));
  ASSERT_FALSE(short_crop);
  EXPECT_EQ(short_crop.error(), error::active_speaker("crop 3 is 12543 bytes, expected 12544"));
}

TEST(AsdModel, InputsFoundByWordsInTheirNames) {
  // The words differ in case and position from those asked for, and video comes first. The name is
  // returned as the model spells it, since the session needs that spelling.
  const std::vector<TensorInfo> inputs{{"Frames_VIDEO_in", {}, {}}, {"myAudioFeat", {}, {}}};
  EXPECT_EQ(asd::find_input(inputs, "audio").value(), "myAudioFeat");
  EXPECT_EQ(asd::find_input(inputs, "video").value(), "Frames_VIDEO_in");
  auto missing = asd::find_input({{"pixels", {}, {}}}, "video");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), error::active_speaker("LR-ASD model has no 'video' input"));
  // The speaker embedder has neither input word.
  auto wrong = asd::asd_session(test_models::models_dir() / "campplus_sv_zh_en_16k.onnx", 1, config::ort::GpuMode::CpuOnly);
  ASSERT_FALSE(wrong);
  // Both inputs are missing, yet the error names audio: that one is looked up first.
  EXPECT_EQ(wrong.error(), error::active_speaker("LR-ASD model has no 'audio' input"));
}

}  // namespace
