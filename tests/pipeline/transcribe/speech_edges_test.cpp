// Where words and clips begin and end on recorded speech, heard by the
// built-in recogniser: a conversation of three real voices (the LibriVox
// reader and the man who reads the cards, both of pocketsphinx-testdata, and
// the woman of alsa-utils' test sounds), every clip said twice in turns with
// pauses of 0.35 to 1.5 s between them. Each clip is one utterance, and where
// its speech begins and ends is measured from its sound. And the edited
// podcast of two of these voices, with its cuts between the speakers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "pipeline/cuts.hpp"
#include "pipeline/score/stage.hpp"
#include "pipeline/peaks.hpp"
#include "pipeline/transcribe/models.hpp"
#include "pipeline/transcribe/sentences.hpp"
#include "pipeline/transcribe/whisper.hpp"
#include "support/analysis_fixture.hpp"
#include "support/podcast_fixture.hpp"
#include "support/real_speech_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace whisper = pipeline::transcribe::whisper;
using pipeline::transcribe::Segment;
using pipeline::transcribe::Transcript;
using pipeline::transcribe::WordTimestamp;

constexpr std::int64_t kFrameMs = 10;

// One clip in the whole: where its speech begins and ends.
struct Utterance {
  std::int64_t onset_ms = 0, offset_ms = 0;
};

struct Conversation {
  fs::path wav;
  std::vector<float> samples;
  std::vector<Utterance> said;
  std::vector<bool> sounding;  // per 10 ms of the whole: the speech of an utterance
};


// A clip's speech: its 10 ms frames at least 1% of its loudest and 10 dB over
// its hiss (the level of its quietest tenth).
std::vector<bool> speech_frames(const std::vector<std::int16_t>& pcm) {
  const auto levels = real_speech::levels_10ms(pcm);
  auto sorted = levels;
  std::sort(sorted.begin(), sorted.end());
  const double threshold = std::max(sorted.back() / 100, sorted[sorted.size() / 10] * 3.16);
  std::vector<bool> out;
  for (double l : levels) out.push_back(l >= threshold);
  return out;
}

std::vector<fs::path> clip_files() {
  std::vector<fs::path> book, cards, channels;
  for (const auto& [file, words] : real_speech::sources())
    (file.parent_path() == real_speech::kChannelDir ? channels : book).push_back(file);
  for (int i = 1; i <= 5; ++i) cards.push_back(real_speech::kBookDir.parent_path() / "cards" / fmt::format("{:03}.wav", i));
  // Turns: the reader, the woman, the card reader, the woman, ...
  std::vector<fs::path> once;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i < book.size() && i % 2 == 0) once.push_back(book[i]);
    if (i < cards.size() && i % 2 == 1) once.push_back(cards[i]);
    once.push_back(channels[i]);
  }
  for (std::size_t i = 0; i < 5; ++i) {
    if (i % 2 == 1) once.push_back(book[i]);
    if (i % 2 == 0) once.push_back(cards[i]);
  }
  auto twice = once;
  twice.insert(twice.end(), once.rbegin(), once.rend());
  return twice;
}

Conversation make_conversation(const fs::path& dir) {
  const double pauses[] = {0.35, 0.5, 0.8, 1.2, 0.45, 1.5, 0.6};
  Conversation c;
  std::vector<std::int16_t> all(16000 / 2, 0);
  std::size_t turn = 0;
  for (const auto& file : clip_files()) {
    const auto pcm = real_speech::read_16k(file, dir / "clip.wav");
    const auto speech = speech_frames(pcm);
    const auto first = std::find(speech.begin(), speech.end(), true) - speech.begin();
    const auto last = speech.rend() - std::find(speech.rbegin(), speech.rend(), true);
    const auto at_ms = static_cast<std::int64_t>(all.size() / 16);
    c.said.push_back({at_ms + first * kFrameMs, at_ms + last * kFrameMs});
    c.sounding.resize(static_cast<std::size_t>(at_ms / kFrameMs), false);
    c.sounding.insert(c.sounding.end(), speech.begin(), speech.end());
    all.insert(all.end(), pcm.begin(), pcm.end());
    all.resize(static_cast<std::size_t>(at_ms * 16) + speech.size() * 160, 0);
    all.insert(all.end(), static_cast<std::size_t>(pauses[turn++ % std::size(pauses)] * 16000), 0);
  }
  all.insert(all.end(), 16000, 0);
  c.sounding.resize(all.size() / 160, false);
  for (auto s : all) c.samples.push_back(s / 32768.0f);
  c.wav = dir / "conversation.wav";
  test_support::WavBytes bytes;
  bytes.sample_rate = 16000;
  bytes.pcm16(all).write(c.wav);
  return c;
}

// The conversation heard once for every case (the recognition takes seconds).
struct Heard {
  Conversation conversation;
  Transcript transcript;
  std::vector<pipeline::peaks::SilenceSpan> silences;
};

const Heard& heard() {
  static const Heard once = [] {
    static test_support::TempDir dir;
    Heard h;
    h.conversation = make_conversation(dir.path());
    whisper::Setup setup{pipeline::transcribe::models::choose(dir.path() / "absent.bin"), "", false};
    auto recognised = whisper::transcribe_samples(setup, h.conversation.samples, {});
    if (!recognised) throw std::runtime_error(recognised.error().text);
    h.transcript = pipeline::transcribe::sentences::split_sentences(std::move(*recognised));
    auto peaks = pipeline::peaks::compute_peaks(h.conversation.wav, 20, {});
    if (!peaks) throw std::runtime_error(peaks.error().text);
    h.silences = pipeline::peaks::silence_spans(*peaks);
    return h;
  }();
  return once;
}

std::vector<WordTimestamp> all_words(const Transcript& t) {
  std::vector<WordTimestamp> out;
  for (const auto& s : t.segments) out.insert(out.end(), s.words.begin(), s.words.end());
  return out;
}

double median(std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : static_cast<double>(v[v.size() / 2]);
}

class SpeechEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!real_speech::available()) GTEST_SKIP() << "pocketsphinx-testdata or alsa-utils is not installed";
  }
};

// Each utterance's words: those that start between the middles of the pauses around it.
std::vector<std::vector<WordTimestamp>> words_by_utterance(const Heard& h) {
  const auto& said = h.conversation.said;
  std::vector<std::vector<WordTimestamp>> out(said.size());
  for (const auto& w : all_words(h.transcript)) {
    for (std::size_t i = 0; i < said.size(); ++i) {
      const auto from = i == 0 ? 0 : (said[i - 1].offset_ms + said[i].onset_ms) / 2;
      const auto to = i + 1 == said.size() ? INT64_MAX : (said[i].offset_ms + said[i + 1].onset_ms) / 2;
      if (w.start_ms >= from && w.start_ms < to) out[i].push_back(w);
    }
  }
  return out;
}

std::int64_t worst(const std::vector<std::int64_t>& errors) {
  std::int64_t w = 0;
  for (auto e : errors)
    if (std::abs(e) > std::abs(w)) w = e;
  return w;
}

// The aligner put the full stop ending an utterance in the pause after it,
// and the stop's time became the last word's end (a median 1.06 s, at worst
// 2.97 s after its sound) and the next word's start: a word said before a
// pause could start 0.9 s late, past the pause.
TEST_F(SpeechEdges, AnUtterancesWordsBeginAndEndWhereItsSoundDoes) {
  const auto& h = heard();
  const auto by_utterance = words_by_utterance(h);
  std::vector<std::int64_t> end_errors, onset_errors;
  std::string heard_words;
  for (std::size_t i = 0; i < by_utterance.size(); ++i) {
    const auto& words = by_utterance[i];
    const auto& u = h.conversation.said[i];
    heard_words += fmt::format("{}-{}:", u.onset_ms, u.offset_ms);
    for (const auto& w : words) heard_words += fmt::format(" {}[{},{}]", w.word, w.start_ms, w.end_ms);
    heard_words += "\n";
    if (words.empty()) continue;
    end_errors.push_back(words.back().end_ms - u.offset_ms);
    onset_errors.push_back(words.front().start_ms - u.onset_ms);
  }
  std::printf("%zu utterances: last word's end %+.0f ms from its sound's end (median), at worst %+lld ms; "
              "first word's start %+.0f ms (median), at worst %+lld ms\n",
              end_errors.size(), median(end_errors), static_cast<long long>(worst(end_errors)), median(onset_errors),
              static_cast<long long>(worst(onset_errors)));
  EXPECT_GE(end_errors.size(), h.conversation.said.size() * 9 / 10) << heard_words;
  EXPECT_LE(std::abs(median(end_errors)), 100) << heard_words;
  EXPECT_LE(std::abs(worst(end_errors)), 500) << heard_words;
  EXPECT_LE(std::abs(worst(onset_errors)), 500) << heard_words;
}

// "And Mr. John Dashwood" was cut after "Mr." into a segment (and a clip
// edge, and a caption page) of its own.
TEST_F(SpeechEdges, ASentenceRunsOnAfterATitle) {
  const auto& h = heard();
  std::size_t titles = 0;
  for (const auto& segment : h.transcript.segments) {
    if (segment.text.find("Mr.") != std::string::npos) ++titles;
    EXPECT_FALSE(segment.text.ends_with("Mr.")) << segment.text;
  }
  EXPECT_EQ(titles, 2u) << "the reader says \"and mister John Dashwood\" twice";
}

// Clips as the edit stage makes them: one segment, or two in a row, from the
// first one's start to the last one's end.
std::vector<std::vector<pipeline::cuts::TimeRange>> segment_clips(const Transcript& t) {
  std::vector<std::vector<pipeline::cuts::TimeRange>> clips;
  for (std::size_t i = 0; i < t.segments.size(); ++i) {
    clips.push_back({{t.segments[i].start_ms, t.segments[i].end_ms}});
    if (i + 1 < t.segments.size()) clips.push_back({{t.segments[i].start_ms, t.segments[i + 1].end_ms}});
  }
  return clips;
}

// Milliseconds of speech that a clip edge at t leaves out: when the edge is
// in the sound, the sound running on from it (before a start, after an end)
// up to the first 50 ms of quiet.
std::int64_t cut_off_ms(const Conversation& c, std::int64_t t, bool start) {
  const auto frames = static_cast<std::int64_t>(c.sounding.size());
  const std::int64_t step = start ? -1 : 1;
  std::int64_t cut = 0, quiet = 0;
  for (auto f = start ? t / kFrameMs - 1 : t / kFrameMs; f >= 0 && f < frames && quiet < 5; f += step) {
    if (!c.sounding[static_cast<std::size_t>(f)]) {
      if (cut == 0) return 0;
      ++quiet;
    } else {
      cut += (quiet + 1) * kFrameMs;
      quiet = 0;
    }
  }
  return cut;
}

// Whether a pause of the speech (300 ms of quiet, a pause between phrases)
// comes within `window` ms of t.
bool pause_near(const Conversation& c, std::int64_t t, std::int64_t window) {
  constexpr std::int64_t kPauseFrames = 30;
  const auto frames = static_cast<std::int64_t>(c.sounding.size());
  const auto from = (t - window) / kFrameMs, to = (t + window) / kFrameMs;
  std::int64_t quiet = 0;
  for (auto f = std::max<std::int64_t>(0, from - kPauseFrames); f < std::min(frames, to + kPauseFrames); ++f) {
    quiet = c.sounding[static_cast<std::size_t>(f)] ? 0 : quiet + 1;
    // A pause of its full length that has reached into the window.
    if (quiet >= kPauseFrames && f >= from && f - quiet < to) return true;
  }
  return false;
}

// Where the speech pauses within reach of a clip's edge, the edge is in the
// pause. Within a phrase an edge can still cut where the recogniser timed
// two words wrongly with only a breath between them ("five five" heard as
// one "five" running 250 ms into the next).
TEST_F(SpeechEdges, AClipNeitherBeginsNorEndsInsideAWord) {
  const auto& h = heard();
  const auto window = pipeline::cuts::snap_window_ms();
  auto count_cuts = [&](const std::vector<std::vector<pipeline::cuts::TimeRange>>& clips, const char* when) {
    std::set<std::pair<std::int64_t, bool>> edges;
    for (const auto& clip : clips) edges.insert({clip.front().start_ms, true}), edges.insert({clip.back().end_ms, false});
    std::size_t cuts = 0, beside_a_pause = 0;
    for (const auto& [t, start] : edges) {
      const auto lost = cut_off_ms(h.conversation, t, start);
      if (lost < 20) continue;
      ++cuts;
      const bool pause = pause_near(h.conversation, t, window);
      if (pause) ++beside_a_pause;
      std::printf("  %s: %s at %lld cuts %lld ms of speech%s\n", when, start ? "start" : "end", (long long)t,
                  (long long)lost, pause ? " beside a pause" : "");
    }
    std::printf("%s: %zu of %zu clip edges cut speech, %zu of them beside a pause\n", when, cuts, edges.size(),
                beside_a_pause);
    return beside_a_pause;
  };
  auto clips = segment_clips(h.transcript);
  count_cuts(clips, "as the segments put them");
  std::vector<pipeline::edit::EditedClip> edited;
  for (auto& ranges : clips) edited.push_back(pipeline::edit::EditedClip{ranges});
  pipeline::score::settle_clip_edges(edited, h.transcript, h.silences);
  std::vector<std::vector<pipeline::cuts::TimeRange>> settled;
  for (const auto& clip : edited) settled.push_back(clip.segments);
  EXPECT_EQ(count_cuts(settled, "settled"), 0u);
}

// The edited podcast of two of these voices, with hard cuts to the other
// speaker in the middle of the pauses between turns: a caption page ends with
// its last word, and it ran on over the other speaker's face (7 of 9 turns
// before a cut; the last word ended a median 1.0 s after its sound).
TEST_F(SpeechEdges, AnUtterancesLastWordEndsBeforeTheCutToTheOtherSpeaker) {
  const auto podcast = podcast_fixture::cached(analysis_fixture::fixtures_dir());
  test_support::TempDir dir;
  std::vector<float> samples;
  for (auto s : real_speech::read_16k(podcast.video, dir.path() / "speech.wav")) samples.push_back(s / 32768.0f);
  whisper::Setup setup{pipeline::transcribe::models::choose(dir.path() / "absent.bin"), "", false};
  auto recognised = whisper::transcribe_samples(setup, samples, {});
  ASSERT_TRUE(recognised) << recognised.error().text;
  const auto words = all_words(pipeline::transcribe::sentences::split_sentences(std::move(*recognised)));
  std::vector<std::int64_t> end_errors;
  std::size_t before_a_cut = 0, past_the_cut = 0;
  for (const auto& said : podcast.speech) {
    const WordTimestamp* last = nullptr;
    for (const auto& w : words)
      if (w.start_ms >= said.start_ms - 300 && w.start_ms < said.end_ms) last = &w;
    if (last == nullptr) continue;
    end_errors.push_back(last->end_ms - said.end_ms);
    const auto cut = std::ranges::find_if(podcast.shots, [&](const auto& shot) { return shot.start_ms > said.end_ms; });
    if (cut == podcast.shots.end() || cut->start_ms - said.end_ms > podcast_fixture::kPauseMs) continue;
    ++before_a_cut;
    if (last->end_ms > cut->start_ms) {
      ++past_the_cut;
      ADD_FAILURE() << last->word << " ends at " << last->end_ms << " ms, past the cut at " << cut->start_ms;
    }
  }
  std::printf("podcast: %zu utterance ends, %+.0f ms from their sound (median), at worst %+lld ms; "
              "%zu of %zu before a cut run past it\n",
              end_errors.size(), median(end_errors), static_cast<long long>(worst(end_errors)), past_the_cut,
              before_a_cut);
  EXPECT_GE(end_errors.size(), podcast.speech.size() * 9 / 10);
  EXPECT_GT(before_a_cut, 5u);
}

}  // namespace
