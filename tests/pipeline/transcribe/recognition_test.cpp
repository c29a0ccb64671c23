// Recognition with the built-in model, end to end: where long audio is cut,
// how far word starts lie from the spoken words, how much of real recorded
// speech comes back, and that cancelling stops a recognition.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "clients/ffmpeg_tool.hpp"
#include "config/cancel.hpp"
#include "pipeline/transcribe/models.hpp"
#include "pipeline/transcribe/recogniser.hpp"
#include "pipeline/transcribe/vad.hpp"
#include "pipeline/transcribe/whisper.hpp"
#include "pipeline/transcribe/word_times.hpp"
#include "support/real_speech_fixture.hpp"
#include "support/temp_db.hpp"
#include "support/voices_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace models = pipeline::transcribe::models;
namespace recogniser = pipeline::transcribe::recogniser;
namespace vad = pipeline::transcribe::vad;
namespace whisper = pipeline::transcribe::whisper;
namespace word_times = pipeline::transcribe::word_times;
using pipeline::transcribe::Segment;
using pipeline::transcribe::WordTimestamp;

constexpr std::size_t kRate = 16000;

std::vector<float> tone(double seconds, float level = 0.3f) {
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = level * static_cast<float>(std::sin(i * 0.2));
  return out;
}

std::size_t at(double seconds) { return static_cast<std::size_t>(seconds * kRate); }

// One stretch a worker, each about the same speech time, cut only in pauses;
// a long pause is never heard.
TEST(CutStretches, StretchesShareTheSpeechAndCutOnlyInPauses) {
  using Piece = pipeline::transcribe::recogniser::Piece;
  struct Case {
    const char* name;
    std::vector<vad::Span> spans;
    std::size_t workers;
    std::vector<Piece> stretches;
  };
  const Case cases[] = {
      {"one worker: the pauses are heard with the speech",
       {{at(10), at(50)}, {at(55), at(200)}, {at(205), at(330)}},
       1,
       {{at(10), at(330)}}},
      {"two workers: cut in the pause nearest half the speech, not half the clock",
       {{at(0), at(20)}, {at(30), at(50)}, {at(60), at(80)}, {at(90), at(110)}, {at(120), at(400)}},
       2,
       {{at(0), at(110)}, {at(120), at(400)}}},
      {"three workers over four equal spans",
       {{at(0), at(100)}, {at(110), at(210)}, {at(220), at(320)}, {at(330), at(430)}},
       3,
       {{at(0), at(100)}, {at(110), at(320)}, {at(330), at(430)}}},
      {"a long pause is cut out whatever the workers",
       {{at(0), at(100)}, {at(250), at(300)}, {at(305), at(350)}},
       1,
       {{at(0), at(100)}, {at(250), at(350)}}},
      {"little speech: fewer stretches than workers", {{at(0), at(20)}, {at(25), at(45)}}, 8, {{at(0), at(45)}}},
      {"more stretches wanted than pauses: a stretch a span",
       {{at(0), at(40)}, {at(45), at(85)}},
       8,
       {{at(0), at(40)}, {at(45), at(85)}}},
      {"no speech", {}, 4, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(vad::cut_stretches(c.spans, c.workers), c.stretches) << c.name;
}

TEST(QuietSpans, SpeechWithoutAPauseIsCutAtItsQuietestMoments) {
  auto samples = tone(70);
  for (double dip : {25.0, 50.0})
    for (std::size_t i = 0; i < kRate / 20; ++i) samples[at(dip) + i] = 0;
  const auto spans = vad::quiet_spans(samples);
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_NEAR(spans[0].end / double(kRate), 25.0, 0.06);
  EXPECT_NEAR(spans[1].end / double(kRate), 50.0, 0.06);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    EXPECT_LE(spans[i].end - spans[i].start, vad::kQuietCutSamples);
    if (i > 0) {
      EXPECT_EQ(spans[i].start, spans[i - 1].end) << "no speech is left out";
    }
  }
  EXPECT_EQ(spans.front().start, 0u);
  EXPECT_EQ(spans.back().end, samples.size());
}

TEST(FitToSound, AWordStartsAndEndsWhereItsSoundDoes) {
  // Silence with a faint hiss, a tone from 1.0 s to 1.5 s with a 40 ms gap inside.
  std::vector<float> samples(at(2));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.002f * static_cast<float>(std::sin(i * 1.7));
  const auto sound = tone(0.5);
  std::copy(sound.begin(), sound.end(), samples.begin() + static_cast<std::ptrdiff_t>(at(1.0)));
  std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(at(1.2)), at(0.04), 0.0f);
  struct Case {
    const char* name;
    WordTimestamp in;
    std::int64_t start_ms, end_ms;
  };
  const Case cases[] = {
      {"leading silence is passed over", {"late", 300, 1500, 1.0f}, 1000, 1500},
      {"trailing silence is cut off", {"long", 1000, 1900, 1.0f}, 1000, 1500},
      {"both at once", {"wide", 400, 1800, 1.0f}, 1000, 1500},
      {"a word already on its sound stays", {"on", 1000, 1200, 1.0f}, 1000, 1200},
      {"a gap inside the sound is no silence before it", {"inside", 1170, 1500, 1.0f}, 1170, 1500},
      {"nor after it", {"gap", 1000, 1230, 1.0f}, 1000, 1230},
      {"a word all in silence stays", {"quiet", 200, 600, 1.0f}, 200, 600},
  };
  for (const auto& c : cases) {
    std::vector<Segment> segments{{c.in.word, 0, 2000, {c.in}}};
    word_times::fit_to_sound(segments, samples);
    EXPECT_EQ(segments[0].words[0].start_ms, c.start_ms) << c.name;
    EXPECT_EQ(segments[0].words[0].end_ms, c.end_ms) << c.name;
  }
}

TEST(FitToSound, AWordsSoundHoldsItsEndAndNoPauseAndStopsAtTheHiss) {
  // A tone at 0.2-0.4 s, quiet, a tone at 0.9-1.3 s, then a hiss 20 dB under it.
  std::vector<float> samples(at(2));
  const auto sound = tone(0.4);
  std::copy_n(sound.begin(), at(0.2), samples.begin() + static_cast<std::ptrdiff_t>(at(0.2)));
  std::copy_n(sound.begin(), at(0.4), samples.begin() + static_cast<std::ptrdiff_t>(at(0.9)));
  for (std::size_t i = at(1.3); i < samples.size(); ++i) samples[i] = 0.03f * static_cast<float>(std::sin(i * 1.7));
  std::vector<Segment> segments{{"two", 0, 2000, {{"after", 300, 1250, 1.0f}, {"hiss", 1000, 1900, 1.0f}}}};
  word_times::fit_to_sound(segments, samples);
  EXPECT_EQ(segments[0].words[0].start_ms, 900) << "starts after the pause before its end";
  EXPECT_EQ(segments[0].words[1].end_ms, 1300) << "ends where the hiss begins";
}

// Words spoken one by one and joined with pauses of 30 ms to 1.2 s, so every
// word's onset is known.
struct KnownWords {
  std::vector<float> samples;
  std::vector<std::pair<std::string, std::int64_t>> onsets;  // word, ms
};

KnownWords known_words(const fs::path& dir) {
  const std::vector<std::string> words{
      "the", "quick", "brown", "fox", "jumps", "over", "the", "lazy", "dog", "while", "seven", "happy",
      "children", "sing", "songs", "about", "mountains", "rivers", "and", "forests", "before", "dinner",
      "tonight", "we", "will", "travel", "north", "to", "visit", "our", "grandmother", "who", "lives",
      "beside", "a", "quiet", "lake", "with", "two", "cats"};
  const double pauses[] = {0.03, 0.06, 0.1, 0.15, 0.8, 0.06, 0.1, 1.2, 0.03, 0.15, 0.5};
  KnownWords out;
  out.samples.assign(kRate, 0.0f);
  for (std::size_t i = 0; i < words.size(); ++i) {
    auto pcm = voices_fixture::speak(dir, "en-us", words[i]);
    std::int16_t peak = 0;
    for (auto s : pcm) peak = std::max<std::int16_t>(peak, static_cast<std::int16_t>(std::abs(s)));
    const auto loud = [&](std::int16_t s) { return std::abs(s) > peak / 50; };
    const auto first = std::find_if(pcm.begin(), pcm.end(), loud);
    const auto last = std::find_if(pcm.rbegin(), pcm.rend(), loud).base();
    out.onsets.emplace_back(words[i], static_cast<std::int64_t>(out.samples.size() * 1000 / kRate));
    for (auto it = first; it < last; ++it) out.samples.push_back(*it / 32768.0f);
    out.samples.insert(out.samples.end(), at(pauses[i % std::size(pauses)]), 0.0f);
  }
  out.samples.insert(out.samples.end(), kRate, 0.0f);
  return out;
}

std::string plain(std::string word) {
  std::string out;
  for (char c : word)
    if (std::isalpha(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

TEST(WordTimes, NineInTenWordsStartWithin300MsOfTheirSpokenOnset) {
  test_support::TempDir dir;
  const auto fixture = known_words(dir.path());
  whisper::Setup setup{pipeline::transcribe::models::choose(dir.path() / "absent.bin"), "", false};
  auto transcript = whisper::transcribe_samples(setup, fixture.samples, {});
  ASSERT_TRUE(transcript) << transcript.error().text;
  // Heard words matched in order to said words (longest common subsequence).
  std::vector<WordTimestamp> heard;
  for (const auto& segment : transcript->segments)
    for (const auto& word : segment.words) heard.push_back(word);
  const auto& said = fixture.onsets;
  std::vector<std::vector<std::size_t>> lcs(said.size() + 1, std::vector<std::size_t>(heard.size() + 1, 0));
  for (std::size_t i = said.size(); i-- > 0;)
    for (std::size_t j = heard.size(); j-- > 0;)
      lcs[i][j] = plain(said[i].first) == plain(heard[j].word) ? lcs[i + 1][j + 1] + 1
                                                                 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
  std::size_t matched = 0, close = 0;
  for (std::size_t i = 0, j = 0; i < said.size() && j < heard.size();) {
    if (plain(said[i].first) == plain(heard[j].word)) {
      ++matched;
      if (std::abs(heard[j].start_ms - said[i].second) <= 300) ++close;
      else std::printf("%s heard at %lld ms, said at %lld ms\n", said[i].first.c_str(),
                       static_cast<long long>(heard[j].start_ms), static_cast<long long>(said[i].second));
      ++i, ++j;
    } else if (lcs[i + 1][j] >= lcs[i][j + 1]) {
      ++i;
    } else {
      ++j;
    }
  }
  std::printf("%zu of %zu matched words start within 300 ms\n", close, matched);
  EXPECT_GE(matched, said.size() * 8 / 10);
  EXPECT_GE(static_cast<double>(close), 0.9 * static_cast<double>(matched));
}

// Debian's recorded speech (LibriVox sentences and alsa-utils' voices).
class RecordedSpeechHeardByWhisper : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!real_speech::available()) GTEST_SKIP() << "pocketsphinx-testdata or alsa-utils is not installed";
  }
};

TEST_F(RecordedSpeechHeardByWhisper, NearlyEveryWordSaidIsHeard) {
  test_support::TempDir dir;
  const auto recording = real_speech::make(dir.path());
  std::vector<double> progress;
  auto transcript = whisper::transcribe_wav(dir.path() / "absent.bin", recording.wav,
                                            [&](double f) { progress.push_back(f); });
  ASSERT_TRUE(transcript) << transcript.error().text;
  EXPECT_EQ(transcript->model, "whisper-tiny.en-q8_0");
  std::string heard;
  for (const auto& segment : transcript->segments) heard += segment.text + " ";
  const double recall = real_speech::word_recall(recording.words(), heard);
  std::printf("word recall on recorded speech: %.3f\n", recall);
  EXPECT_GE(recall, 0.96) << heard;
  EXPECT_EQ(transcript->language, "english");
  EXPECT_EQ(transcript->notice, "");
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 1.0);
}

// Speech is seldom heard alone: a talk has music beneath it, a recording
// its room's noise.
TEST_F(RecordedSpeechHeardByWhisper, WordsAreHeardOverNoiseAndMusic) {
  test_support::TempDir dir;
  const auto recording = real_speech::make(dir.path());
  struct Case {
    const char* name;
    real_speech::Beneath beneath;
  };
  const Case cases[] = {{"pink noise", real_speech::Beneath::Noise}, {"music", real_speech::Beneath::Music}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto wav = real_speech::with_beneath(recording, c.beneath, dir.path() / (std::string(c.name) + ".wav"));
    auto transcript = whisper::transcribe_wav(dir.path() / "absent.bin", wav, {});
    ASSERT_TRUE(transcript) << transcript.error().text;
    std::string heard;
    for (const auto& segment : transcript->segments) heard += segment.text + " ";
    const double recall = real_speech::word_recall(recording.words(), heard);
    std::printf("word recall with %s beneath: %.3f\n", c.name, recall);
    EXPECT_GE(recall, 0.90) << heard;
  }
}

// The workers hear their pieces side by side, so a transcription whose
// progress moved only when a piece was finished stood still for most of its
// time (on a five-minute talk, 46 of 61 s at its first figure).
TEST_F(RecordedSpeechHeardByWhisper, ProgressRisesWhileAPieceIsHeardNotOnlyWhenItEnds) {
  test_support::TempDir dir;
  const auto recording = real_speech::make(dir.path());
  const auto samples = whisper::read_speech_samples(recording.wav).value();
  // The five book sentences (the first 28 s, ending in a pause) as one piece.
  const std::vector<recogniser::Piece> pieces{{0, std::min(samples.size(), at(28))}};
  auto model = recogniser::load(models::choose(dir.path() / "no-large-model.bin"), false, {});
  ASSERT_TRUE(model) << model.error().text;
  std::vector<double> progress;
  auto heard = recogniser::recognise(**model, samples, pieces,
                                     recogniser::Options{1, 1, [&](double f) { progress.push_back(f); }, {}});
  ASSERT_TRUE(heard) << heard.error().text;
  ASSERT_GE(heard->segments.size(), 3u);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  const auto before_the_end = std::count_if(progress.begin(), progress.end(), [](double f) { return f < 1.0; });
  EXPECT_GE(before_the_end, 3) << "progress moved only as the piece ended";
}

// Pieces of at most 29 s each cost a whole 30-s encoder window, another
// whole one whenever the decoder's last timestamp stopped short of a piece's
// end, and the language checks heard their pieces again: 10 passes where
// the library's own pass over the same audio made 9. A stretch a worker,
// heard window by window with the checks over windows already encoded,
// costs no more passes than that pass; and the words stay.
TEST_F(RecordedSpeechHeardByWhisper, NoMoreEncoderPassesThanTheLibrarysOwnPass) {
  test_support::TempDir dir;
  const auto recording = real_speech::make(dir.path());
  const auto once = whisper::read_speech_samples(recording.wav).value();
  std::vector<float> samples;
  std::string said;
  for (int i = 0; i < 3; ++i) {
    samples.insert(samples.end(), once.begin(), once.end());
    said += recording.words();
  }
  constexpr std::size_t kWorkers = 2;
  auto spans = vad::speech_spans(models::builtin_file(models::kVadModelFile), samples, kWorkers, {});
  ASSERT_TRUE(spans) << spans.error().text;
  const auto stretches = vad::cut_stretches(*spans, kWorkers);
  auto model = recogniser::load(models::builtin(), false, {});
  ASSERT_TRUE(model) << model.error().text;
  recogniser::Options options{kWorkers, 1, {}, {}};
  options.language_checks = 3;
  auto heard = recogniser::recognise(**model, samples, stretches, options);
  ASSERT_TRUE(heard) << heard.error().text;
  // The library's own pass: its windows over the same audio cut into as many equal parts.
  std::size_t library_passes = 0;
  const std::size_t part = samples.size() / kWorkers;
  for (std::size_t w = 0; w < kWorkers; ++w) {
    const std::vector<recogniser::Piece> one{{w * part, w + 1 == kWorkers ? samples.size() : (w + 1) * part}};
    auto plain = recogniser::recognise(**model, samples, one, recogniser::Options{1, 1, {}, {}});
    ASSERT_TRUE(plain) << plain.error().text;
    library_passes += plain->encoder_passes;
  }
  std::printf("%zu stretches, %zu encoder passes; %zu over equal parts\n", heard->pieces, heard->encoder_passes,
              library_passes);
  EXPECT_EQ(heard->pieces, stretches.size());
  EXPECT_LE(stretches.size(), kWorkers);
  EXPECT_LE(heard->encoder_passes, library_passes);
  EXPECT_EQ(heard->language_checks, 3u);
  EXPECT_FALSE(heard->not_english);
  std::string text;
  for (const auto& segment : heard->segments) text += segment.text + " ";
  const double recall = real_speech::word_recall(said, text);
  std::printf("word recall: %.3f\n", recall);
  EXPECT_GE(recall, 0.96) << text;
}

// The ggml file's little-endian 32-bit field at `where`.
std::int32_t field_at(const std::string& file, std::size_t where) {
  std::int32_t v;
  std::memcpy(&v, file.data() + where, 4);
  return v;
}

// One tensor of the model file (dimensions, name, type, data) from `offset`,
// with one more row when it is the token embedding; `offset` moves past it.
std::string tensor_for_one_more_token(const std::string& file, std::size_t& offset, std::int32_t text_tokens) {
  const auto dims = static_cast<std::size_t>(field_at(file, offset));
  const auto name_length = static_cast<std::size_t>(field_at(file, offset + 4));
  const std::int32_t type = field_at(file, offset + 8);
  std::vector<std::size_t> ne(dims);
  for (std::size_t d = 0; d < dims; ++d) ne[d] = static_cast<std::size_t>(field_at(file, offset + 12 + 4 * d));
  const std::size_t header = 12 + 4 * dims + name_length;
  const std::string name = file.substr(offset + header - name_length, name_length);
  std::size_t elements = 1;
  for (const auto n : ne) elements *= n;
  // The English model's tensors are 32- or 16-bit.
  const std::size_t bytes = elements * (type == 0 ? 4 : 2);
  std::string head = file.substr(offset, header);
  std::string data = file.substr(offset + header, bytes);
  offset += header + bytes;
  if (name == "decoder.token_embedding.weight") {
    EXPECT_EQ(type, 1);
    const std::size_t row = ne[0] * 2;
    const auto at_row = static_cast<std::size_t>(text_tokens);
    // The new token's row is the last text token's, so it never outscores it.
    data.insert(at_row * row, data.substr((at_row - 1) * row, row));
    const auto rows = static_cast<std::int32_t>(ne[1] + 1);
    std::memcpy(head.data() + 16, &rows, 4);
  }
  return head + data;
}

// A multilingual model made from the built-in English one: one more token
// row in the vocabulary (51,865, which is what makes whisper.cpp take a model
// as multilingual), inserted just before the special tokens, so those and the
// timestamps keep their trained rows at the multilingual ids, which lie one
// further on. It tells a language (whatever its untrained language rows make
// of it) and hears English as tiny.en does.
fs::path multilingual_model(const fs::path& dir) {
  std::ifstream in(models::builtin_file(models::kFullPrecisionModelFile), std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr std::int32_t kTextTokens = 50256;  // the tokens before the first special one
  // The magic and the eleven numbers of the model's shape, the first its vocabulary.
  std::string out = file.substr(0, 4 + 11 * 4);
  const std::int32_t n_vocab = 51865;
  std::memcpy(out.data() + 4, &n_vocab, 4);
  std::size_t offset = out.size();
  const std::size_t filters = 8 + 4 * static_cast<std::size_t>(field_at(file, offset)) *
                                      static_cast<std::size_t>(field_at(file, offset + 4));
  // The listed vocabulary: the library names the tokens past it itself.
  const std::int32_t listed = field_at(file, offset + filters);
  EXPECT_LE(listed, kTextTokens) << "the listed vocabulary holds special tokens";
  std::size_t vocab_end = offset + filters + 4;
  for (std::int32_t i = 0; i < listed; ++i) vocab_end += 4 + static_cast<std::size_t>(field_at(file, vocab_end));
  out += file.substr(offset, vocab_end - offset);
  offset = vocab_end;
  while (offset < file.size()) out += tensor_for_one_more_token(file, offset, kTextTokens);
  const auto path = dir / "ggml-tiny-multilingual.bin";
  std::ofstream(path, std::ios::binary) << out;
  return path;
}

// A multilingual model tells each stretch's language from the first window
// it hears: that window's encoder pass serves the language and the words
// alike, so the stretches cost no more passes than the windows heard.
TEST_F(RecordedSpeechHeardByWhisper, AMultilingualModelEncodesEachWindowOnce) {
  test_support::TempDir dir;
  const auto recording = real_speech::make(dir.path());
  const auto once = whisper::read_speech_samples(recording.wav).value();
  std::vector<float> samples = once;
  samples.insert(samples.end(), once.begin(), once.end());
  ASSERT_GT(samples.size(), at(80));
  const std::vector<recogniser::Piece> stretches{{0, at(40)}, {at(40), at(80)}};
  auto model = recogniser::load({models::Kind::TinyEn, multilingual_model(dir.path()), "multilingual", false}, false,
                                {});
  ASSERT_TRUE(model) << model.error().text;
  auto heard = recogniser::recognise(**model, samples, stretches, recogniser::Options{2, 1, {}, {}});
  ASSERT_TRUE(heard) << heard.error().text;
  std::string text;
  for (const auto& segment : heard->segments) text += segment.text + " ";
  std::printf("%zu windows, %zu encoder passes; language %s; heard: %s\n", heard->windows, heard->encoder_passes,
              heard->language.c_str(), text.c_str());
  EXPECT_FALSE(heard->language.empty());
  EXPECT_GE(heard->windows, 4u);  // 40 s each: two windows a stretch
  EXPECT_EQ(heard->encoder_passes, heard->windows);
  EXPECT_EQ(heard->language_checks, 0u);
}

TEST_F(RecordedSpeechHeardByWhisper, CancellingStopsTheRecognition) {
  test_support::TempDir dir;
  const auto recording = real_speech::make(dir.path());
  const std::string key = "cancel-recognition";
  ASSERT_TRUE(config::cancel::begin(key));
  std::atomic<bool> cancelled{false};
  auto transcript = whisper::transcribe_wav(dir.path() / "absent.bin", recording.wav, [&](double fraction) {
    if (fraction > 0 && !cancelled.exchange(true)) config::cancel::cancel(key);
  });
  config::cancel::clear_if_current(key);
  ASSERT_TRUE(cancelled);
  ASSERT_FALSE(transcript);
  EXPECT_EQ(transcript.error(), error::transcribe("transcription failed: aborted"));
}

constexpr const char* kGerman =
    "Guten Morgen und herzlich willkommen zu unserer Sendung. Heute sprechen wir über das Wetter in den Bergen und "
    "über die besten Wanderwege im Herbst. Wir haben mit einem Förster gesprochen, der seit dreißig Jahren im Wald "
    "arbeitet.";

fs::path spoken_16k(const fs::path& dir, const char* voice, const char* text) {
  const auto said = dir / (std::string(voice) + ".wav");
  auto spoken = clients::ffmpeg::run_captured("/usr/bin/espeak-ng", {"-v", voice, "-w", said.string(), text}, 60'000);
  if (!spoken || !spoken->success()) throw std::runtime_error("espeak-ng failed");
  const auto wav = dir / (std::string(voice) + "-16k.wav");
  real_speech::read_16k(said, wav);
  return wav;
}

// The built-in model hears English only: speech in another language is still
// transcribed (as English guesses), but the transcript says so and names no
// language. Dutch is the language nearest English that espeak-ng speaks.
TEST(ForeignSpeech, IsToldApartFromEnglishAndTheTranscriptSaysSo) {
  struct Case {
    const char* voice;
    const char* text;
    bool english;
  };
  const Case cases[] = {
      {"en-us", "Good morning and welcome to our programme. Today we are going to talk about the weather in the "
                "mountains and the best walking trails in the autumn. We spoke to a forester who has worked in the "
                "woods for thirty years.", true},
      {"de", kGerman, false},
      {"nl", "Goedemorgen en welkom bij ons programma. Vandaag praten we over fietsen in de stad en over de nieuwe "
             "wegen langs de rivier. We hebben gesproken met een vrouw die al twintig jaar een fietsenwinkel heeft "
             "in het centrum.", false},
      {"fr", "Bonjour à tous et bienvenue dans notre émission. Aujourd'hui nous allons parler de la cuisine "
             "française et des marchés de Provence. Nous avons rencontré une boulangère qui se lève à quatre heures "
             "du matin pour préparer les croissants.", false},
  };
  test_support::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.voice);
    auto transcript = whisper::transcribe_wav(dir.path() / "absent.bin", spoken_16k(dir.path(), c.voice, c.text), {});
    ASSERT_TRUE(transcript) << transcript.error().text;
    EXPECT_FALSE(transcript->segments.empty());
    EXPECT_EQ(transcript->language, c.english ? "english" : "unknown");
    EXPECT_EQ(transcript->notice, c.english ? "" : "not_english");
  }
}

// A piece the model hears badly (here: speech it was not taught) is heard
// again at raised temperatures, by sampling: its words must not depend on
// what the worker's recognition state heard before, or a run resumed after a
// kill, or run with another worker count, would make another transcript.
TEST(ForeignSpeech, APieceHeardBySamplingComesOutTheSameWhicheverWorkerHearsIt) {
  test_support::TempDir dir;
  const auto samples = whisper::read_speech_samples(spoken_16k(dir.path(), "de", kGerman)).value();
  std::vector<recogniser::Piece> pieces;
  for (std::size_t at = 0; at + kRate < samples.size(); at += 4 * kRate)
    pieces.push_back({at, std::min(samples.size(), at + 4 * kRate)});
  auto model = recogniser::load(models::choose(dir.path() / "no-large-model.bin"), false, {});
  ASSERT_TRUE(model) << model.error().text;
  auto texts = [&](std::size_t workers) {
    auto heard = recogniser::recognise(**model, samples, pieces, recogniser::Options{workers, 1, {}, {}});
    EXPECT_TRUE(heard) << heard.error().text;
    std::vector<std::string> out;
    for (const auto& segment : heard->segments) out.push_back(segment.text);
    return out;
  };
  const auto alone = texts(pieces.size());  // every piece on a fresh state
  EXPECT_EQ(texts(1), alone);               // each state after the pieces before it
}

}  // namespace
