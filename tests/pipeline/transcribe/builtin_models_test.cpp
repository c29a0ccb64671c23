// The built-in speech models that setup converts: whisper.cpp's loader takes
// the English model only when every tensor has the name, shape and type it
// expects, and the model then hears a recorded LibriVox sentence word for
// word; the voice-activity model finds where that sentence's speech lies.
#include <atomic>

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
  auto model = recogniser::load(builtin, false, {});
  ASSERT_TRUE(model) << model.error().text;
  const std::vector<recogniser::Piece> whole{{0, samples.size()}};
  auto heard = recogniser::recognise(**model, samples, whole, recogniser::Options{1, 2, {}, {}});
  ASSERT_TRUE(heard) << heard.error().text;
  std::string text;
  for (const auto& segment : heard->segments) text += segment.text;
  EXPECT_EQ(real_speech::word_recall("he was not an ill disposed young man", text), 1.0) << text;
  EXPECT_EQ(heard->language, "english");
}

// A cancel must not wait for a whole step of the model (seconds on a busy
// machine): the recogniser is asked whether to stop at each of its operations.
TEST(BuiltinSpeechModels, TheRecogniserAsksWhetherToStopWithinEachModelStep) {
  test_support::TempDir dir;
  const auto samples = librivox_sentence(dir.path());
  auto model = recogniser::load(models::choose(dir.path() / "no-large-model.bin"), false, {});
  ASSERT_TRUE(model) << model.error().text;
  std::atomic<std::size_t> asked{0};
  const std::vector<recogniser::Piece> whole{{0, samples.size()}};
  auto heard = recogniser::recognise(**model, samples, whole,
                                     recogniser::Options{1, 1, {}, [&] {
                                       ++asked;
                                       return false;
                                     }});
  ASSERT_TRUE(heard) << heard.error().text;
  std::size_t tokens = 0;
  for (const auto& segment : heard->segments) tokens += segment.tokens.size();
  // One encoding and a decoding step per token: asked only between steps, it
  // would be asked about as often as there are tokens.
  EXPECT_GT(asked.load(), 20 * (tokens + 2)) << tokens << " tokens";
}

// A cancel during the load (seconds for a large model from a cold disk) ends
// it before the next tensor is read.
TEST(BuiltinSpeechModels, ACancelledLoadStopsBeforeTheNextTensor) {
  test_support::TempDir dir;
  int asked = 0;
  auto model = recogniser::load(models::choose(dir.path() / "no-large-model.bin"), false, [&] { return ++asked > 5; });
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error(), error::transcribe("failed to load model: aborted"));
  // Five tensors read, the sixth not, and the failure read as the cancel.
  EXPECT_EQ(asked, 7);
}

TEST(BuiltinSpeechModels, AFileThatIsNotAModelFailsToLoad) {
  test_support::TempDir dir;
  const auto junk = dir.path() / "ggml-large-v3-turbo-q5_0.bin";
  std::ofstream(junk) << "not a model";
  auto model = recogniser::load(models::choose(junk), false, {});
  ASSERT_FALSE(model);
  EXPECT_THAT(model.error().text, ::testing::StartsWith("failed to load model: "));
}

TEST(BuiltinSpeechModels, TheVoiceActivityModelFindsTheSentenceWhereverItLies) {
  test_support::TempDir dir;
  const auto sentence = librivox_sentence(dir.path());
  const double said_s = static_cast<double>(sentence.size()) / 16000.0;
  struct Case {
    const char* name;
    std::size_t silence_before;  // samples
  };
  // The audio is searched a block at a time, the blocks shared out among the
  // workers: a sentence across a block's end is one stretch, at its own time,
  // and the stretches do not depend on the worker count.
  const Case cases[] = {
      {"between two seconds of silence", 2 * 16000},
      {"across the end of the first block", vad::kVadBlockSamples - 16000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> samples(c.silence_before, 0.0f);
    samples.insert(samples.end(), sentence.begin(), sentence.end());
    samples.insert(samples.end(), 2 * 16000, 0.0f);
    auto spans = vad::speech_spans(models::builtin_file(models::kVadModelFile), samples, 1, {});
    ASSERT_TRUE(spans) << spans.error().text;
    EXPECT_EQ(vad::speech_spans(models::builtin_file(models::kVadModelFile), samples, 3, {}).value(), *spans);
    ASSERT_FALSE(spans->empty());
    const double begins_s = static_cast<double>(c.silence_before) / 16000.0;
    EXPECT_NEAR(spans->front().start / 16000.0, begins_s, 0.35);
    EXPECT_NEAR(spans->back().end / 16000.0, begins_s + said_s, 0.5);
    for (const auto& span : *spans) EXPECT_NE(span.end, vad::kVadBlockSamples) << "cut where a block ends";
  }
}

// A block is a minute of audio, a quarter of a second's search: the search
// is asked whether to stop before each of its 32 ms chunks, not only
// between blocks.
TEST(BuiltinSpeechModels, TheVoiceActivitySearchStopsWithinABlockWhenAborted) {
  const std::vector<float> silence(vad::kVadBlockSamples, 0.0f);
  int asked = 0;
  auto spans = vad::speech_spans(models::builtin_file(models::kVadModelFile), silence, 1, [&] { return ++asked > 10; });
  ASSERT_FALSE(spans);
  EXPECT_EQ(spans.error(), error::transcribe("transcription failed: aborted"));
  // Once before the block, nine chunks searched, the tenth stopped, and the failure read as the cancel.
  EXPECT_EQ(asked, 12);
}

}  // namespace
