// From recogniser output to transcript: words from tokens, repeats collapsed,
// and the speech WAV read as 16 kHz mono.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipeline/transcribe/whisper.hpp"
#include "support/temp_db.hpp"
#include "support/voices_fixture.hpp"
#include "support/wav_fixture.hpp"

namespace {

namespace whisper = pipeline::transcribe::whisper;
using pipeline::transcribe::Segment;
using pipeline::transcribe::WordTimestamp;
using platform::speech::Token;
using Words = std::vector<WordTimestamp>;

// Follows speech recognition from raw tokens to a named model, with hand-made input at each stage.
// Token times are in units of 10 ms while words and transcript segments use milliseconds, so a
// token at 10 gives a word at 100. The first tests feed tokens, segments and small WAV files
// straight to the functions concerned. The last one transcribes synthesised speech under different
// setups, and reads the model name and the captured log to see which recogniser ran.
platform::speech::Segment segment(std::int64_t t0, std::vector<Token> tokens) {
  return platform::speech::Segment{"text", t0, t0 + 100, std::move(tokens)};
}

TEST(BuildWords, TokensBecomeTimedWords) {
  struct Case {
    const char* name;
    platform::speech::Segment in;
    Words out;
  };
  // Token fields are text, start, end, warped end (-1 for none) and probability. A word takes the
  // lowest probability of its pieces: 0.9, 0.5 and 0.7 give "Hello," 0.5. A cursor holds the last
  // end, so "Front" starts at 780, where "them" ended, not at its own 750. In the warped case "y"
  // would end at 20, before the cursor at 80, so it gets the minimum 10 ms and ends at 90.
  const Case cases[] = {
      {"pieces join until a space",
       segment(0, {{" Hel", 10, 20, -1, 0.9f}, {"lo", 20, 30, -1, 0.5f}, {",", 30, 35, -1, 0.7f}, {" you", 40, 50, -1, 1.0f}}),
       {{"Hello,", 100, 300, 0.5f}, {"you", 400, 500, 1.0f}}},
      // The aligner put "." in the pause, a second and more after "them".
      {"punctuation takes no time",
       segment(0, {{" them", 0, 70, 78, 1.0f}, {".", 70, 75, 180, 0.8f}, {" Front", 75, 90, 200, 1.0f}}),
       {{"them.", 0, 780, 0.8f}, {"Front", 780, 2000, 1.0f}}},
      {"special tokens add nothing and keep the cursor",
       segment(5, {{"[_BEG_]", 0, 90, -1, 1.0f}, {" go", 10, 20, -1, 0.8f}}),
       {{"go", 100, 200, 0.8f}}},
      {"equal times are spread",
       segment(0, {{" a", 10, 10, -1, 1.0f}, {" b", 10, 10, -1, 1.0f}}),
       {{"a", 100, 110, 1.0f}, {"b", 110, 120, 1.0f}}},
      {"a warped time ends the token at the cursor or later",
       segment(3, {{" x", 0, 50, 8, 0.6f}, {" y", 0, 50, 2, 0.6f}}),
       {{"x", 30, 80, 0.6f}, {"y", 80, 90, 0.6f}}},
      {"a NaN probability never wins",
       segment(0, {{" Hel", 1, 2, -1, 0.4f}, {"lo", 2, 3, -1, std::numeric_limits<float>::quiet_NaN()}}),
       {{"Hello", 10, 30, 0.4f}}},
      {"all skipped", segment(0, {{"[_SIL_]", 0, 10, -1, 1.0f}, {"  ", 10, 20, -1, 1.0f}}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(whisper::build_words(c.in), c.out) << c.name;
}

TEST(CollapseRepeats, RunsOfThreeOrMoreKeepTheirFirst) {
  auto seg = [](std::string text, std::int64_t at) { return Segment{std::move(text), at, at + 10, {}}; };
  // The start time is written beside the text because repeats look alike: it shows which copy
  // survived.
  auto texts = [](const std::vector<Segment>& segments) {
    std::vector<std::string> out;
    for (const auto& s : segments) out.push_back(s.text + "@" + std::to_string(s.start_ms));
    return out;
  };
  using V = std::vector<std::string>;
  std::vector<Segment> nine{seg("Thank you.", 0)};
  for (int i = 1; i < 5; ++i) nine.push_back(seg("Thank you.", i));
  // These four differ only in case and whitespace, so they extend the run of five to nine and the
  // first spelling is kept.
  for (auto t : {"thank  you.", "THANK you.", "Thank\tyou.", " thank you. "}) nine.push_back(seg(t, 9));
  EXPECT_EQ(texts(whisper::collapse_repeats(nine)), V{"Thank you.@0"});
  EXPECT_EQ(texts(whisper::collapse_repeats({seg("a", 0), seg("a", 1)})), (V{"a@0", "a@1"}));
  EXPECT_EQ(texts(whisper::collapse_repeats({seg("a", 0), seg("a", 1), seg("b", 2)})), (V{"a@0", "a@1", "b@2"}));
  // The run reaches the end of the list, so it has to be closed without a different segment
  // following it.
  EXPECT_EQ(texts(whisper::collapse_repeats({seg("b", 0), seg("a", 1), seg("a", 2), seg("a", 3)})), (V{"b@0", "a@1"}));
  // "a" occurs three times but not in a row, so nothing is collapsed.
  EXPECT_EQ(texts(whisper::collapse_repeats({seg("a", 0), seg("b", 1), seg("a", 2), seg("b", 3), seg("a", 4)})),
            (V{"a@0", "b@1", "a@2", "b@3", "a@4"}));
}

TEST(SpeechSamples, MonoAt16kHzWhateverTheEncoding) {
  test_support::TempDir dir;
  // The same path is used for each file, so a result must be read before the next write.
  auto write = [&](test_support::WavBytes wav) { return wav.write(dir.path() / "s.wav"); };
  test_support::WavBytes stereo;
  stereo.sample_rate = 16000;
  stereo.channels = 2;
  // Two frames of two channels: the first averages to -0.5 before scaling by 32768, the second to
  // 16384, which is 0.5. The comparison is exact, not approximate.
  stereo.pcm16({32767, -32768, 16384, 16384});
  auto mixed = whisper::read_speech_samples(write(stereo));
  ASSERT_TRUE(mixed) << mixed.error().text;
  EXPECT_THAT(*mixed, testing::ElementsAre((32767.0f - 32768.0f) / 2 / 32768.0f, 0.5f));

  test_support::WavBytes three;
  three.sample_rate = 16000;
  three.channels = 3;
  // Seven samples leave a last frame with one of its three channels. It is averaged over what it
  // has, giving 9 rather than 9 / 3.
  three.pcm16({3, 3, 3, 6, 6, 6, 9});
  auto thirds = whisper::read_speech_samples(write(three));
  ASSERT_TRUE(thirds);
  EXPECT_THAT(*thirds, testing::ElementsAre(3 / 32768.0f, 6 / 32768.0f, 9 / 32768.0f));

  test_support::WavBytes floats;
  floats.sample_rate = 16000;
  // Float samples pass through as they are; -1.5 is not clamped to -1.
  floats.float32({0.25f, -1.5f});
  EXPECT_THAT(whisper::read_speech_samples(write(floats)).value(), testing::ElementsAre(0.25f, -1.5f));

  test_support::WavBytes narrow;
  narrow.sample_rate = 8000;
  // Another sample rate is refused, not resampled.
  narrow.pcm16({1, 2});
  auto refused = whisper::read_speech_samples(write(narrow));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), error::transcribe("failed to open WAV: sample rate 8000 Hz, expected 16000 Hz"));

  test_support::WavBytes wide_float;
  wide_float.sample_rate = 16000;
  wide_float.format_tag = 3;
  wide_float.bits = 64;
  wide_float.body = std::string(16, '\0');
  auto unsupported = whisper::read_speech_samples(write(wide_float));
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error(), error::transcribe("failed to open WAV: unsupported WAV encoding: 64-bit float"));

  test_support::WavBytes empty;
  empty.sample_rate = 16000;
  // Nothing exists at the model path, yet the error is about the audio: empty input is reported
  // before a missing model.
  auto nothing = whisper::transcribe_wav(dir.path() / "no-model", write(empty), {});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), error::transcribe("transcription failed: no samples"));

  test_support::write_file(dir.path() / "junk.wav", "not a wav");
  auto junk = whisper::transcribe_wav(dir.path() / "no-model", dir.path() / "junk.wav", {});
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error(), error::transcribe("failed to open WAV: not a RIFF/WAVE file"));
}

// Which model hears a file, and the fallbacks when whisper.cpp cannot run:
// the transcript names its model and the log says once why.
class SpeechModel : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the suite's first test, so the samples are shared and must
  // not be changed by a test.
  static void SetUpTestSuite() {
    dir = new test_support::TempDir;
    samples = new std::vector<float>();
    for (auto s : voices_fixture::speak(dir->path(), "en-us", "please remember to bring your notebook"))
      samples->push_back(s / 32768.0f);
  }
  static void TearDownTestSuite() {
    delete samples;
    delete dir;
  }
  // The model a transcription of the sentence names, and what it logged.
  static std::pair<std::string, std::string> heard_by(const whisper::Setup& setup) {
    testing::internal::CaptureStderr();
    auto transcript = whisper::transcribe_samples(setup, *samples, {});
    const std::string log = testing::internal::GetCapturedStderr();
    // A failure is returned in place of the model name, so the caller's comparison prints the
    // reason.
    if (!transcript) return {"failed: " + transcript.error().text, log};
    return {transcript->model, log};
  }
  static test_support::TempDir* dir;
  static std::vector<float>* samples;
};
test_support::TempDir* SpeechModel::dir = nullptr;
std::vector<float>* SpeechModel::samples = nullptr;

TEST_F(SpeechModel, WhisperRunsTheBuiltInModelAndFallsBackWhenItCannot) {
  namespace models = pipeline::transcribe::models;
  // The name is that of a large model but the content is four bytes, so the file can be chosen and
  // then fails to load.
  const auto junk = dir->path() / "ggml-large-v3-turbo-q5_0.bin";
  test_support::write_file(junk, "ggml");
  struct Case {
    const char* name;
    whisper::Setup setup;
    std::string model;
    std::string logged;
  };
  // After the model come the missing processor features, empty for none, and whether the GPU is
  // wanted.
  const whisper::Setup full_precision{{models::Kind::TinyEn, models::builtin_file(models::kFullPrecisionModelFile),
                                       models::kFullPrecisionModelName, true},
                                      "", false};
  const whisper::Setup junk_full_precision{
      {models::Kind::TinyEn, dir->path() / models::kFullPrecisionModelFile, models::kFullPrecisionModelName, true},
      "", false};
  // The file must exist before the cases run, so that loading fails on its content rather than on
  // its absence.
  test_support::write_file(junk_full_precision.model.path, "ggml");
  // The order of fallback is the chosen model, then the built-in one, then pocketsphinx. The
  // pocketsphinx case without missing features gives the built-in model's name to the junk file,
  // so no whisper model is left to try.
  const Case cases[] = {
      {"no large model: the built-in one", {models::choose(dir->path() / "absent.bin"), "", false},
       "whisper-tiny.en-q8_0", "whisper: transcribing with CPU backend"},
      {"the user's 16-bit English model: that one", full_precision, "whisper-tiny.en",
       "whisper: transcribing with CPU backend"},
      {"a 16-bit English model that does not load: the built-in one", junk_full_precision, "whisper-tiny.en-q8_0",
       "ggml-tiny.en.bin could not be loaded"},
      {"a large model that does not load: the built-in one", {models::choose(junk), "", false},
       "whisper-tiny.en-q8_0", "ggml-large-v3-turbo-q5_0.bin could not be loaded"},
      {"the GPU asked for on a build without one: the CPU, said so",
       {models::choose(dir->path() / "absent.bin"), "", true}, "whisper-tiny.en-q8_0", "whisper: transcribing with CPU backend"},
      {"no model that loads: pocketsphinx", {{models::Kind::TinyEn, junk, models::kBuiltinModelName, true}, "", false},
       "pocketsphinx-en-us", "the built-in English model could not be loaded"},
      {"a processor without AVX2: pocketsphinx, whisper.cpp untouched",
       {models::choose(dir->path() / "absent.bin"), "AVX2, FMA", false}, "pocketsphinx-en-us",
       "this processor lacks AVX2, FMA, which the whisper.cpp recogniser needs; recognising with pocketsphinx"},
  };
  for (const auto& c : cases) {
    const auto [model, log] = heard_by(c.setup);
    EXPECT_EQ(model, c.model) << c.name;
    // Only a part of the log is matched, so other lines may surround it.
    EXPECT_THAT(log, testing::HasSubstr(c.logged)) << c.name;
  }
  // The setups above state their missing features by hand; this asks the real processor.
  EXPECT_EQ(models::missing_cpu_features(), "") << "the machine the tests run on has the instructions";
}

}  // namespace
