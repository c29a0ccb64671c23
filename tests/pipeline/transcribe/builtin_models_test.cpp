// The built-in speech models that setup converts: whisper.cpp's loader takes
// the English model only when every tensor has the name, shape and type it
// expects, and the model then hears a recorded LibriVox sentence word for
// word; the voice-activity model finds where that sentence's speech lies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipeline/transcribe/models.hpp"
#include "pipeline/transcribe/recogniser.hpp"
#include "pipeline/transcribe/vad.hpp"
#include "support/real_speech_fixture.hpp"
#include "support/temp_db.hpp"

namespace {

namespace models = pipeline::transcribe::models;
namespace recogniser = pipeline::transcribe::recogniser;
namespace vad = pipeline::transcribe::vad;

std::vector<float> librivox_sentence(const std::filesystem::path& dir) {
  const auto pcm = real_speech::read_16k(real_speech::kBookDir / "sense_and_sensibility_01_austen_64kb-0880.wav",
                                         dir / "sentence.wav");
  std::vector<float> out;
  for (auto s : pcm) out.push_back(s / 32768.0f);
  return out;
}

TEST(BuiltinSpeechModels, TheEnglishModelLoadsWholeAndHearsARecordedSentence) {
  test_support::TempDir dir;
  const auto samples = librivox_sentence(dir.path());
  const auto builtin = models::choose(dir.path() / "no-large-model.bin");
  ASSERT_EQ(builtin.kind, models::Kind::TinyEn);
  auto model = recogniser::load(builtin, false);
  ASSERT_TRUE(model) << model.error().text;
  const std::vector<recogniser::Piece> whole{{0, samples.size()}};
  auto heard = recogniser::recognise(**model, samples, whole, recogniser::Options{1, 2, {}, {}});
  ASSERT_TRUE(heard) << heard.error().text;
  std::string text;
  for (const auto& segment : heard->segments) text += segment.text;
  EXPECT_EQ(real_speech::word_recall("he was not an ill disposed young man", text), 1.0) << text;
  EXPECT_EQ(heard->language, "english");
}

TEST(BuiltinSpeechModels, AFileThatIsNotAModelFailsToLoad) {
  test_support::TempDir dir;
  const auto junk = dir.path() / "ggml-large-v3-turbo-q5_0.bin";
  std::ofstream(junk) << "not a model";
  auto model = recogniser::load(models::choose(junk), false);
  ASSERT_FALSE(model);
  EXPECT_THAT(model.error().text, ::testing::StartsWith("failed to load model: "));
}

TEST(BuiltinSpeechModels, TheVoiceActivityModelFindsTheSentence) {
  test_support::TempDir dir;
  auto samples = librivox_sentence(dir.path());
  const std::size_t speech = samples.size();
  samples.insert(samples.begin(), 16000 * 2, 0.0f);  // two seconds of silence first
  samples.insert(samples.end(), 16000 * 2, 0.0f);
  auto spans = vad::speech_spans(models::builtin_file(models::kVadModelFile), samples, 1);
  ASSERT_TRUE(spans) << spans.error().text;
  ASSERT_FALSE(spans->empty());
  EXPECT_NEAR(spans->front().start / 16000.0, 2.0, 0.35);
  EXPECT_NEAR(spans->back().end / 16000.0, 2.0 + speech / 16000.0, 0.5);
}

}  // namespace
