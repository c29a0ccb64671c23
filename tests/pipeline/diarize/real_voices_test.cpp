// The diarize stage without the speaker model, on recorded voices: a
// LibriVox reader (a man, pocketsphinx-testdata), the man who reads
// pocketsphinx-testdata's cards (at much the reader's pitch), the woman of
// alsa-utils' test sounds and espeak-ng's male voice, in turns, with the segments the
// built-in recogniser cut them into or one segment per turn, clean and over
// a noise floor. How many speakers the stage finds and how much of the speech
// time goes to the right one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "pipeline/diarize/camplus.hpp"
#include "pipeline/diarize/diarize.hpp"
#include "support/analysis_fixture.hpp"
#include "support/real_speech_fixture.hpp"
#include "support/temp_db.hpp"
#include "support/voices_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace diarize = pipeline::diarize;
using config::artifacts::ArtifactKind;

// The true voice of a stretch of speech. It is unrelated to the speaker numbers the stage hands
// out; right_share pairs the two.
enum Voice { kReader, kCards, kWoman, kSynthetic };

// However many clips it has, a turn becomes one Placed entry, with the pauses between its clips
// inside it.
struct Turn {
  Voice voice;
  std::vector<std::string> clips;  // said one after the other, 300 ms apart
};

// Milliseconds from the start of the recording; the silence that follows a turn is not part of it.
struct Placed {
  Voice voice;
  std::int64_t start_ms, end_ms;
};

// The clips of each voice at 16 kHz, each read or spoken once.
class Clips {
 public:
  explicit Clips(const fs::path& dir) : dir_(dir) {}
  // The prefix of the name picks the source, and a name without one is a clip of the reader's
  // book. The reference stays valid while other clips are added, because a std::map does not move
  // its elements.
  const std::vector<std::int16_t>& get(const std::string& name) {
    // A second request for a name returns the stored samples, so a clip shared by several cases is
    // converted or spoken once.
    auto [it, added] = read_.try_emplace(name);
    if (!added) return it->second;
    // The prefix is 7 characters long, so "espeak:2" speaks kLines[2]; the substr offsets below
    // match their own prefixes in the same way.
    if (name.starts_with("espeak:"))
      it->second = voices_fixture::speak(dir_, "en-us", voices_fixture::kLines[std::stoi(name.substr(7))]);
    else if (name.starts_with("cards:"))
      it->second = real_speech::read_16k(real_speech::kBookDir.parent_path() / "cards" / (name.substr(6) + ".wav"),
                                         dir_ / "clip.wav");
    else if (name.starts_with("alsa:"))
      it->second = real_speech::read_16k(real_speech::kChannelDir / (name.substr(5) + ".wav"), dir_ / "clip.wav");
    else
      it->second = real_speech::read_16k(
          real_speech::kBookDir / ("sense_and_sensibility_01_austen_64kb-" + name + ".wav"), dir_ / "clip.wav");
    return it->second;
  }

 private:
  fs::path dir_;
  std::map<std::string, std::vector<std::int16_t>> read_;
};

// One voice over several turns: the stage must not split it into several speakers.
const Turn kReaderTurns[] = {{kReader, {"0870"}}, {kReader, {"0880"}}, {kReader, {"0890"}}, {kReader, {"0920"}},
                             {kReader, {"0930"}}};
// The voices alternate, so neighbouring turns always change speaker and each voice has to be
// recognised again when it returns.
const Turn kTwoTurns[] = {{kReader, {"0870"}},
                          {kWoman, {"alsa:Front_Center", "alsa:Front_Left"}},
                          {kReader, {"0880"}},
                          {kWoman, {"alsa:Front_Right", "alsa:Rear_Center"}},
                          {kReader, {"0890"}},
                          {kWoman, {"alsa:Rear_Left", "alsa:Rear_Right"}},
                          {kReader, {"0920"}},
                          {kWoman, {"alsa:Side_Left", "alsa:Side_Right"}},
                          {kReader, {"0930"}}};
const Turn kTwoMenTurns[] = {{kReader, {"0870"}},
                             {kCards, {"cards:001", "cards:002"}},
                             {kReader, {"0880"}},
                             {kCards, {"cards:003", "cards:004"}},
                             {kReader, {"0890"}},
                             {kCards, {"cards:005"}},
                             {kReader, {"0920"}}};
const Turn kThreeTurns[] = {{kReader, {"0870"}},
                            {kWoman, {"alsa:Front_Center", "alsa:Front_Left"}},
                            {kSynthetic, {"espeak:0"}},
                            {kReader, {"0880"}},
                            {kWoman, {"alsa:Front_Right", "alsa:Rear_Center"}},
                            {kSynthetic, {"espeak:1"}},
                            {kReader, {"0890"}},
                            {kWoman, {"alsa:Rear_Left", "alsa:Rear_Right"}},
                            {kSynthetic, {"espeak:2"}},
                            {kReader, {"0920"}},
                            {kWoman, {"alsa:Side_Left", "alsa:Side_Right"}},
                            {kSynthetic, {"espeak:3"}}};
const Turn kWomanTurns[] = {{kWoman, {"alsa:Front_Center", "alsa:Front_Left"}},
                            {kWoman, {"alsa:Front_Right", "alsa:Rear_Center"}},
                            {kWoman, {"alsa:Rear_Left", "alsa:Rear_Right"}},
                            {kWoman, {"alsa:Side_Left", "alsa:Side_Right"}}};

// Where the built-in recogniser (whisper tiny.en) cut these recordings: at
// its sentences and pieces, not at the turns, pauses often inside a segment.
using Cuts = std::vector<std::pair<std::int64_t, std::int64_t>>;
// Start and end in milliseconds on the joined recording. They fit only this list of clips with the
// pauses that record inserts, so a change to the clips, their order or the pauses makes them
// wrong.
const Cuts kReaderCuts{{90, 870},      {870, 5690},    {5690, 7690},   {7690, 11210}, {11210, 13210},
                       {13210, 16950}, {16950, 20250}, {20250, 23310}, {23310, 25850}};
// Neighbouring cuts need not touch: nothing covers 26930 to 27480, for example, and that time does
// not enter the score.
const Cuts kTwoCuts{{90, 1050},      {1050, 7090},   {7090, 11090},  {11090, 14090}, {14090, 18090},
                    {18090, 23450}, {23450, 26930}, {27480, 33320}, {33760, 36920}, {37420, 40360}};
const Cuts kThreeCuts{{90, 1050},      {1050, 7090},   {7090, 11090},  {11090, 17090}, {17090, 21090},
                      {21090, 24090}, {24150, 29150}, {29150, 35150}, {35150, 38150}, {38150, 40310},
                      {40310, 45150}, {45150, 51150}, {51640, 54940}, {54940, 60540}};

// One recording and the result expected of it. The turns and cuts are only pointed to, so they
// must outlive the case, as the constants above do.
struct Case {
  const char* name;
  std::span<const Turn> turns;
  const Cuts* cuts;  // none: one segment per turn
  bool noise;        // pink noise 48 dB below full scale under everything
  std::uint64_t speakers;
};

// The turns joined 400 ms apart; where each turn lies.
std::vector<Placed> record(const Case& c, Clips& clips, const fs::path& wav) {
  // Mono samples at 16 kHz, so 16 samples make a millisecond and the length so far gives the
  // current time: 48000 samples put the next turn at 3000 ms.
  std::vector<std::int16_t> all;
  std::vector<Placed> placed;
  for (const auto& turn : c.turns) {
    const auto start = static_cast<std::int64_t>(all.size() / 16);
    for (std::size_t i = 0; i < turn.clips.size(); ++i) {
      // 4800 zero samples are 300 ms, added only between clips and never before the first.
      if (i > 0) all.insert(all.end(), 16000 * 3 / 10, 0);
      const auto& clip = clips.get(turn.clips[i]);
      all.insert(all.end(), clip.begin(), clip.end());
    }
    // The end is taken before the 6400 samples of silence are added, so the gap between turns
    // counts for no voice.
    placed.push_back({turn.voice, start, static_cast<std::int64_t>(all.size() / 16)});
    all.insert(all.end(), 16000 * 4 / 10, 0);
  }
  test_support::WavBytes bytes;
  bytes.sample_rate = 16000;
  // ffmpeg cannot read and write the same file, so the noisy case keeps the plain speech beside
  // the final one. The path is copied first because replace_extension changes its object.
  const fs::path clean = c.noise ? fs::path(wav).replace_extension(".clean.wav") : wav;
  bytes.pcm16(all).write(clean);
  // The noise source has no end, so duration=first stops the mix with the speech. normalize=0
  // keeps the speech at its level instead of scaling the inputs down, and the fixed seed repeats
  // the same noise.
  if (c.noise)
    test_support::run_fixture_tool(
        "/usr/bin/ffmpeg",
        {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", clean.string(), "-f", "lavfi", "-i",
         "anoisesrc=color=pink:amplitude=0.004:r=16000:seed=7", "-filter_complex",
         "[0][1]amix=inputs=2:duration=first:normalize=0", "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le",
         wav.string()},
        "noisy speech");
  return placed;
}

// The voice heard longest within a segment, summed over all its turns. For a segment from 1000 to
// 3000 ms, a reader's turn ending at 1600 gives 600 ms and a woman's turn starting at 2000 gives
// 1000 ms, so the segment is the woman's. At least one turn is needed, since the largest entry is
// dereferenced.
Voice voice_at(const std::vector<Placed>& turns, std::int64_t start_ms, std::int64_t end_ms) {
  std::map<Voice, std::int64_t> heard;
  // For a turn that does not touch the segment the difference is negative, and the outer max keeps
  // it from taking time off the voice.
  for (const auto& t : turns) heard[t.voice] += std::max<std::int64_t>(0, std::min(end_ms, t.end_ms) - std::max(start_ms, t.start_ms));
  return std::max_element(heard.begin(), heard.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
}

// The share of segment time whose speaker is its voice's: each voice is
// matched to one speaker, the pairs sharing the most time first.
double right_share(const std::vector<Placed>& turns, const config::artifacts::DiarizationAnalysis& a) {
  std::map<std::pair<Voice, std::uint64_t>, std::int64_t> shared;
  std::int64_t total = 0;
  for (const auto& s : a.segments) {
    // Segments with speaker 0, which have no speaker, still count in the total, so leaving speech
    // unassigned lowers the share.
    total += s.end_ms - s.start_ms;
    if (s.speaker != 0) shared[{voice_at(turns, s.start_ms, s.end_ms), s.speaker}] += s.end_ms - s.start_ms;
  }
  std::vector<std::pair<std::int64_t, std::pair<Voice, std::uint64_t>>> pairs;
  for (const auto& [key, ms] : shared) pairs.push_back({ms, key});
  // Sorting through reverse iterators puts the longest shared time first.
  std::sort(pairs.rbegin(), pairs.rend());
  std::map<Voice, bool> voice_taken;
  std::map<std::uint64_t, bool> speaker_taken;
  std::int64_t right = 0;
  // With reader and speaker 1 sharing 20 s, woman and speaker 1 sharing 8 s, and woman and speaker
  // 2 sharing 6 s, the first pair takes speaker 1, the second is skipped and the third counts: 26
  // s of 34 s are right.
  for (const auto& [ms, key] : pairs) {
    if (voice_taken[key.first] || speaker_taken[key.second]) continue;
    voice_taken[key.first] = speaker_taken[key.second] = true;
    right += ms;
  }
  // Without any segment time the share is 0, which fails the test rather than dividing by zero.
  return total ? static_cast<double>(right) / static_cast<double>(total) : 0.0;
}

TEST(RealVoices, EachVoiceIsOneSpeaker) {
  if (!real_speech::available()) GTEST_SKIP() << "pocketsphinx-testdata or alsa-utils is not installed";
  analysis_fixture::work_dir();
  // With the model file gone the stage has to use its statistics embedding; the model name checked
  // below confirms it. Removing a file that does not exist is no error.
  fs::remove(config::assets::model_path(diarize::camplus::kModelFile));
  test_support::TempDir dir;
  Clips clips(dir.path());
  const Case cases[] = {
      {"a reader alone, as the recogniser cut him", kReaderTurns, &kReaderCuts, false, 1},
      {"the woman alone, a segment per turn", kWomanTurns, nullptr, false, 1},
      {"the reader and the woman, as the recogniser cut them", kTwoTurns, &kTwoCuts, false, 2},
      {"the reader and the man of the cards, a segment per turn", kTwoMenTurns, nullptr, false, 2},
      {"the reader, the woman and espeak-ng, as the recogniser cut them", kThreeTurns, &kThreeCuts, false, 3},
      {"the same three over a noise floor, a segment per turn", kThreeTurns, nullptr, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each case keeps its transcript and analysis apart from those of the other
    // cases.
    const std::string video_id = analysis_fixture::fresh_video_id();
    const fs::path wav = dir.path() / (video_id + ".wav");
    const auto turns = record(c, clips, wav);
    // Each segment has the same text, so only the times tell them apart.
    pipeline::transcribe::Transcript transcript;
    if (c.cuts)
      for (const auto& [start, end] : *c.cuts) transcript.segments.push_back({"words", start, end, {}});
    else
      for (const auto& t : turns) transcript.segments.push_back({"words", t.start_ms, t.end_ms, {}});
    // The transcript has to be stored first: diarize_video is given only the id and the audio, not
    // the segments.
    ASSERT_TRUE(config::artifacts::write_transcript(
        config::artifacts::video_artifact_path(video_id, ArtifactKind::Transcript), transcript));

    ASSERT_TRUE(diarize::diarize_video(video_id, wav, {}));
    const auto analysis = config::artifacts::read_diarization(video_id).value().value();
    const double share = right_share(turns, analysis);
    std::printf("%s: %llu speakers, %.1f%% of the time right\n", c.name,
                static_cast<unsigned long long>(analysis.speaker_count), share * 100.0);
    EXPECT_EQ(analysis.model, "logmel-voiced-stats-160");
    // The count and the share are both needed: the right number of speakers can still be spread
    // over the wrong segments, and one stray extra speaker may hardly lower the share.
    EXPECT_EQ(analysis.speaker_count, c.speakers);
    EXPECT_GE(share, 0.9);
  }
}

}  // namespace
