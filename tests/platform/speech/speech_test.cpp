// Real recognition of espeak-ng speech with Debian's English model: where
// long audio is cut, and what comes back from a few seconds of known words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>

#include "clients/ffmpeg_tool.hpp"
#include "pipeline/transcribe/whisper.hpp"
#include "platform/speech.hpp"
#include "support/temp_db.hpp"
#include "support/voices_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace speech = platform::speech;

constexpr const char* kSentences =
    "she sells sea shells by the sea shore. "
    "please remember to bring your notebook to the meeting. "
    "this video explains how to cook a simple dinner for four people.";

// Words of `said` found in order in `heard`, over the words of `said`.
double word_recall(const std::string& said, const std::string& heard) {
  auto words = [](const std::string& text) {
    std::vector<std::string> out;
    std::regex word("[a-z']+");
    std::string lower = text;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto it = std::sregex_iterator(lower.begin(), lower.end(), word); it != std::sregex_iterator(); ++it)
      out.push_back(it->str());
    return out;
  };
  const auto a = words(said), b = words(heard);
  std::vector<std::vector<std::size_t>> lcs(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < b.size(); ++j)
      lcs[i + 1][j + 1] = a[i] == b[j] ? lcs[i][j] + 1 : std::max(lcs[i][j + 1], lcs[i + 1][j]);
  return static_cast<double>(lcs[a.size()][b.size()]) / static_cast<double>(a.size());
}

// espeak-ng's voice, resampled to the 16 kHz mono the recogniser hears.
fs::path spoken_wav(const fs::path& dir) {
  const fs::path raw = dir / "spoken.wav", out = dir / "speech16k.wav";
  auto said = clients::ffmpeg::run_captured("/usr/bin/espeak-ng", {"-v", "en-us", "-w", raw.string(), kSentences}, 60'000);
  if (!said || !said->success()) throw std::runtime_error("espeak-ng failed");
  auto resampled = clients::ffmpeg::run_captured(
      "/usr/bin/ffmpeg", {"-v", "error", "-nostdin", "-y", "-i", raw.string(), "-ac", "1", "-ar", "16000", "-c:a",
                          "pcm_s16le", out.string()},
      60'000);
  if (!resampled || !resampled->success()) throw std::runtime_error("ffmpeg failed");
  return out;
}

TEST(PieceBoundaries, CutsFallInTheQuietestStretch) {
  // 50 s of a tone with a 200 ms gap at 17 s and another at 35 s.
  std::vector<float> samples(50 * speech::kSampleRate);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * static_cast<float>(std::sin(i * 0.2));
  for (double gap : {17.0, 35.0})
    for (std::size_t i = 0; i < speech::kSampleRate / 5; ++i) samples[static_cast<std::size_t>(gap * speech::kSampleRate) + i] = 0;
  auto cuts = speech::piece_boundaries(samples, 20.0);
  ASSERT_EQ(cuts.size(), 2u);
  EXPECT_NEAR(cuts[0] / double(speech::kSampleRate), 17.1, 0.11);
  EXPECT_NEAR(cuts[1] / double(speech::kSampleRate), 35.1, 0.11);
  for (auto cut : cuts) EXPECT_EQ(cut % (speech::kSampleRate / 100), 0u);
  EXPECT_TRUE(speech::piece_boundaries(std::span(samples).first(25 * speech::kSampleRate), 20.0).empty());
}

class Recognition : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new test_support::TempDir;
    wav = new fs::path(spoken_wav(dir->path()));
  }
  static void TearDownTestSuite() {
    delete wav;
    delete dir;
  }
  static test_support::TempDir* dir;
  static fs::path* wav;
};
test_support::TempDir* Recognition::dir = nullptr;
fs::path* Recognition::wav = nullptr;

TEST_F(Recognition, KnownSentencesComeBackTimedAndInOrder) {
  std::vector<double> progress;
  auto transcript = pipeline::transcribe::whisper::transcribe_wav(dir->path() / "no-downloaded-model.bin", *wav,
                                                                  [&](double f) { progress.push_back(f); });
  ASSERT_TRUE(transcript) << transcript.error().text;
  EXPECT_EQ(transcript->language, "english");
  const auto samples = pipeline::transcribe::whisper::read_speech_samples(*wav).value();
  const std::int64_t duration_ms = static_cast<std::int64_t>(samples.size()) * 1000 / speech::kSampleRate;
  std::string heard;
  std::int64_t previous_end = 0;
  ASSERT_FALSE(transcript->segments.empty());
  for (const auto& segment : transcript->segments) {
    EXPECT_GE(segment.start_ms, previous_end);
    EXPECT_LE(segment.end_ms, duration_ms + 10);
    EXPECT_EQ(segment.start_ms % 10, 0);
    previous_end = segment.end_ms;
    for (const auto& word : segment.words) {
      EXPECT_GE(word.start_ms, segment.start_ms);
      EXPECT_GE(word.end_ms, word.start_ms + 10);
      EXPECT_GE(word.probability, 0.0f);
      EXPECT_LE(word.probability, 1.0f);
    }
    heard += segment.text + " ";
  }
  const double recall = word_recall(kSentences, heard);
  std::printf("word recall %.2f: %s\n", recall, heard.c_str());
  EXPECT_GE(recall, 0.25);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
}

TEST_F(Recognition, PiecesRecognisedInParallelAreStitchedInOrder) {
  const auto samples = pipeline::transcribe::whisper::read_speech_samples(*wav).value();
  const speech::Context cut{speech::debian_model(), 2.5};
  auto params = speech::full_default_params();
  params.n_threads = 2;
  ASSERT_GE(speech::piece_boundaries(samples, cut.piece_seconds).size(), 2u);
  auto pieces = speech::full(cut, params, samples);
  ASSERT_TRUE(pieces) << pieces.error().text;
  std::int64_t previous = 0;
  std::string heard;
  for (const auto& segment : pieces->segments) {
    for (const auto& token : segment.tokens) {
      EXPECT_GE(token.t0, previous);
      previous = token.t1;
    }
    heard += segment.text + " ";
  }
  EXPECT_LE(previous, static_cast<std::int64_t>(samples.size() / 160 + 1));
  // Short pieces lose context, yet the words still come back in order.
  EXPECT_GE(word_recall(kSentences, heard), 0.2) << heard;

  params.abort = [] { return true; };
  auto aborted = speech::full(cut, params, samples);
  ASSERT_FALSE(aborted);
}

}  // namespace

namespace {

// A conversation longer than a few seconds, heard in pieces by one decoder
// after another: every word lies where its turn was spoken. (With the
// decoder's silence removal on, its frame numbers skipped the dropped
// silence and words piled up at the end of their piece.)
TEST(LongSpeech, WordsLieInTheTurnsThatSpokeThem) {
  const auto talk = voices_fixture::cached_conversation(fs::temp_directory_path(), 5);
  const auto samples = pipeline::transcribe::whisper::read_speech_samples(talk.wav).value();
  const speech::Context cut{speech::debian_model(), 12.0};
  auto params = speech::full_default_params();
  params.n_threads = 1;  // one decoder hears every piece
  ASSERT_GE(speech::piece_boundaries(samples, cut.piece_seconds).size(), 1u);
  auto heard = speech::full(cut, params, samples);
  ASSERT_TRUE(heard) << heard.error().text;
  std::set<std::int64_t> starts;
  std::size_t words = 0;
  for (const auto& segment : heard->segments)
    for (const auto& token : segment.tokens) {
      if (token.text.starts_with("[")) continue;
      ++words;
      starts.insert(token.t0);
      const bool in_a_turn = std::ranges::any_of(talk.turns, [&](const voices_fixture::Turn& turn) {
        return token.t0 * 10 >= turn.start_ms - 300 && token.t1 * 10 <= turn.end_ms + 300;
      });
      EXPECT_TRUE(in_a_turn) << token.text << " at " << token.t0 * 10 << " ms";
    }
  EXPECT_GE(words, 20u);
  EXPECT_EQ(starts.size(), words) << "words share a start time";
}

}  // namespace
