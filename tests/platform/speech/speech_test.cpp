// Real recognition with Debian's English model, of espeak-ng speech and of
// recorded speech: where long audio is cut, what comes back from known words,
// that the thread count changes neither words nor times, and that a long
// source is read only as the workers need it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <regex>
#include <set>

#include "clients/ffmpeg_tool.hpp"
#include "pipeline/transcribe/whisper.hpp"
#include "platform/speech.hpp"
#include "support/temp_db.hpp"
#include "support/real_speech_fixture.hpp"
#include "support/voices_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace speech = platform::speech;

constexpr const char* kSentences =
    "she sells sea shells by the sea shore. "
    "please remember to bring your notebook to the meeting. "
    "this video explains how to cook a simple dinner for four people.";

using real_speech::word_recall;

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
  // How many words are heard is judged on recorded speech, with one bar
  // (RecordedSpeechHeardByWhisper.NineInTenWordsSaidAreHeard); this test checks times and order.
  std::printf("word recall %.2f: %s\n", word_recall(kSentences, heard), heard.c_str());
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
  const auto talk = voices_fixture::cached_conversation(test_support::kept_dir("brolvek-speech-fixtures"), 5);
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

namespace {

// Every word token of a recognition, in order.
std::vector<speech::Token> words_of(const speech::Recognition& r) {
  std::vector<speech::Token> out;
  for (const auto& segment : r.segments)
    for (const auto& token : segment.tokens)
      if (!token.text.starts_with("[")) out.push_back(token);
  return out;
}

std::string text_of(const speech::Recognition& r) {
  std::string out;
  for (const auto& w : words_of(r)) out += w.text;
  return out;
}

// Recorded speech cut into 6-s pieces, heard once by one worker (one decoder
// hears every piece in turn) and once by four.
class RecordedSpeech : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!real_speech::available()) return;
    dir = new test_support::TempDir;
    recording = new real_speech::Recording(real_speech::make(dir->path()));
    const auto samples = pipeline::transcribe::whisper::read_speech_samples(recording->wav).value();
    const speech::Context cut{speech::debian_model(), 6.0};
    pieces = speech::piece_boundaries(samples, cut.piece_seconds).size() + 1;
    for (int threads : {1, 4}) {
      auto params = speech::full_default_params();
      params.n_threads = threads;
      auto heard = speech::full(cut, params, samples);
      if (!heard) throw std::runtime_error(heard.error().text);
      (threads == 1 ? one : four) = new speech::Recognition(std::move(*heard));
    }
  }
  static void TearDownTestSuite() {
    delete one;
    delete four;
    delete recording;
    delete dir;
  }
  void SetUp() override {
    if (!real_speech::available()) GTEST_SKIP() << "pocketsphinx-testdata or alsa-utils is not installed";
  }
  static test_support::TempDir* dir;
  static real_speech::Recording* recording;
  static std::size_t pieces;
  static speech::Recognition *one, *four;
};
test_support::TempDir* RecordedSpeech::dir = nullptr;
real_speech::Recording* RecordedSpeech::recording = nullptr;
std::size_t RecordedSpeech::pieces = 0;
speech::Recognition* RecordedSpeech::one = nullptr;
speech::Recognition* RecordedSpeech::four = nullptr;

TEST_F(RecordedSpeech, FourWorkersHearTheSameWordsAtTheSameTimesAsOne) {
  ASSERT_GE(pieces, 6u);
  const auto a = words_of(*one), b = words_of(*four);
  ASSERT_EQ(text_of(*one), text_of(*four));
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_NEAR(a[i].t0, b[i].t0, 2) << a[i].text << " (10 ms units)";
    EXPECT_NEAR(a[i].t1, b[i].t1, 2) << a[i].text;
  }
}

// The clean clips lie after many pieces: a time that slipped piece by piece
// (a decoder numbering its frames on from the pieces it heard before) would
// put their words hundreds of milliseconds off.
TEST_F(RecordedSpeech, EachCleanClipsFirstWordStartsWhereItsSpeechDoes) {
  std::size_t checked = 0;
  for (const auto* heard : {one, four}) {
    const auto words = words_of(*heard);
    for (const auto& clip : recording->clips) {
      if (!clip.onset_ms) continue;
      const auto first = std::ranges::find_if(words, [&](const speech::Token& w) {
        return w.t0 * 10 >= clip.start_ms - 300 && w.t0 * 10 < clip.end_ms;
      });
      ASSERT_NE(first, words.end()) << "nothing heard in \"" << clip.words << "\"";
      EXPECT_NEAR(first->t0 * 10, *clip.onset_ms, 100)
          << first->text << " opens \"" << clip.words << "\" (" << (heard == one ? 1 : 4) << " workers)";
      ++checked;
    }
  }
  EXPECT_GE(checked, 2 * 6u);
}

TEST_F(RecordedSpeech, MostOfTheWordsSaidAreHeard) {
  const double recall = word_recall(recording->words(), text_of(*one));
  std::printf("word recall on recorded speech: %.3f\n", recall);
  EXPECT_GE(recall, 0.6) << text_of(*one);
}

// 40 s of faint noise in 3-s pieces: what has been read runs ahead of what
// the workers have heard by no more than the pieces they hold and the one
// being cut (a source read whole would be 40 s ahead at the first report).
TEST(StreamedRecognition, TheSourceIsReadOnlyAsTheWorkersNeedIt) {
  const speech::Context cut{speech::debian_model(), 3.0};
  constexpr std::uint64_t total = 40 * speech::kSampleRate;
  std::atomic<std::uint64_t> read{0};
  std::uint32_t noise = 1;
  auto source = [&](std::span<float> out) -> error::Result<std::size_t> {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), total - read));
    for (std::size_t i = 0; i < n; ++i) {
      noise = noise * 1664525u + 1013904223u;
      out[i] = static_cast<float>(noise >> 8) / float(1u << 24) * 0.002f - 0.001f;
    }
    read += n;
    return n;
  };
  auto params = speech::full_default_params();
  params.n_threads = 2;
  std::mutex mutex;
  std::uint64_t ahead = 0;
  params.progress = [&](int percent) {
    std::lock_guard lock(mutex);
    ahead = std::max(ahead, read - static_cast<std::uint64_t>(percent) * total / 100);
  };
  auto heard = speech::full_streamed(cut, params, total, source);
  ASSERT_TRUE(heard) << heard.error().text;
  EXPECT_EQ(read.load(), total);
  const std::uint64_t held = 3 * (4.5 * speech::kSampleRate) + total / 100;
  EXPECT_GT(ahead, 0u);
  EXPECT_LE(ahead, held) << ahead / speech::kSampleRate << " s read ahead";

  read = 0;
  auto failing = [&](std::span<float> out) -> error::Result<std::size_t> {
    if (read >= 10 * speech::kSampleRate) return error::fail(error::internal("disk gone"));
    return source(out);
  };
  params.progress = nullptr;
  auto broken = speech::full_streamed(cut, params, total, failing);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text, "disk gone");
}

}  // namespace
