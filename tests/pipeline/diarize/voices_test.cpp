// The diarize stage: real voices (espeak-ng's male and female voices in
// turns), the generated models through the inference layer, its failures,
// and its arm's skip, recompute and speaker count.
#include <gtest/gtest.h>
#include <fmt/core.h>

#include <cmath>
#include <cstdio>
#include <mutex>

#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "pipeline/diarize/camplus.hpp"
#include "pipeline/diarize/diarize.hpp"
#include "pipeline/diarize/gender.hpp"
#include "pipeline/diarize/stats_embedding.hpp"
#include "store/transcript.hpp"
#include "support/analysis_fixture.hpp"
#include "support/temp_db.hpp"
#include "support/test_models.hpp"
#include "support/voices_fixture.hpp"
#include "support/wav_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace diarize = pipeline::diarize;
using config::artifacts::ArtifactKind;
using config::artifacts::Gender;

constexpr std::size_t kTurns = 20;  // about two minutes of speech

// Built on the first call and shared by reference from then on, so tests that need fewer segments
// shorten their own copy of the transcript and leave this one whole.
const voices_fixture::Conversation& two_voices() {
  static const auto c = voices_fixture::cached_conversation(analysis_fixture::fixtures_dir(), kTurns);
  return c;
}

// ASSERT_TRUE returns only from this helper: when the write fails the test is marked failed, but
// the caller carries on with its next line.
void write_transcript(const std::string& video_id, const pipeline::transcribe::Transcript& t) {
  ASSERT_TRUE(
      config::artifacts::write_transcript(config::artifacts::video_artifact_path(video_id, ArtifactKind::Transcript), t));
}

// Installs or removes a generated model in the assets tree's models folder.
void install_model(std::string_view file, bool present) {
  const fs::path target = config::assets::model_path(file);
  fs::create_directories(target.parent_path());
  // Overwriting matters because a test may have left other bytes under this name. Removing a file
  // that is not there is no error, so a fixture can clear the folder before anything was
  // installed.
  if (present)
    fs::copy_file(test_models::models_dir() / file, target, fs::copy_options::overwrite_existing);
  else
    fs::remove(target);
}

// The share of speech time whose speaker number belongs to the right voice,
// after matching numbers to voices by the first turn of each.
double correct_share(const voices_fixture::Conversation& c, const config::artifacts::DiarizationAnalysis& a) {
  // A segment belongs to the turn its start falls in, the end of a turn being exclusive, and
  // counts with its whole length. With 2000 ms numbered right and 1000 ms wrong the share is 2000
  // / 3000, about 0.67. Speaker 0 matches neither voice, so unassigned speech counts as wrong.
  std::int64_t right = 0, total = 0;
  for (const auto& s : a.segments) {
    bool female = false;
    for (const auto& t : c.turns)
      if (s.start_ms >= t.start_ms && s.start_ms < t.end_ms) female = t.female;
    const std::uint64_t expected = female ? 2 : 1;  // the male voice speaks first
    total += s.end_ms - s.start_ms;
    if (s.speaker == expected) right += s.end_ms - s.start_ms;
  }
  // No segments, or only ones of zero length, give 0 instead of a division by zero, which also
  // fails a minimum share.
  return total ? static_cast<double>(right) / static_cast<double>(total) : 0.0;
}

// Runs the stage directly, without a database. Both model files are removed before each test, so a
// test gets the built-in embedding and gender judgement unless it installs a model itself.
class DiarizeStage : public ::testing::Test {
 protected:
  void SetUp() override {
    analysis_fixture::work_dir();
    install_model(diarize::camplus::kModelFile, false);
    install_model(diarize::gender::kModelFile, false);
  }
  std::string video_id = analysis_fixture::fresh_video_id();
  std::vector<double> reported;
  std::mutex mutex;
  // Takes the lock for each report, so the stage may call it from more than one thread; the tests
  // read the list only after the stage has returned.
  diarize::ProgressFn progress = [this](double f) {
    std::lock_guard lock(mutex);
    reported.push_back(f);
  };

  // Runs the stage and returns what it stored, read back from the artifact and not taken from the
  // call's result. It uses EXPECT because gtest's ASSERT macros need a function returning void.
  config::artifacts::DiarizationAnalysis run(const fs::path& wav) {
    auto ran = diarize::diarize_video(video_id, wav, progress);
    EXPECT_TRUE(ran.has_value()) << error::display(ran.error());
    auto stored = config::artifacts::read_diarization(video_id);
    EXPECT_TRUE(stored.has_value() && stored->has_value());
    // The outer value_or turns a read error into "no analysis", the inner one turns that into an
    // empty analysis, so a failed run gives failed expectations in the caller and no exception.
    return stored.value_or(std::nullopt).value_or(config::artifacts::DiarizationAnalysis{});
  }
};

TEST_F(DiarizeStage, TwoVoicesGiveTwoSpeakersWithTheirGenders) {
  const auto& c = two_voices();
  write_transcript(video_id, voices_fixture::transcript_of(c));
  const auto a = run(c.wav);
  EXPECT_EQ(a.model, "logmel-voiced-stats-160");
  EXPECT_EQ(a.speaker_count, 2u);
  ASSERT_FALSE(a.segments.empty());
  EXPECT_EQ(a.segments.front().speaker, 1u);
  const double share = correct_share(c, a);
  std::printf("speech time assigned to the right voice: %.1f%%\n", share * 100.0);
  // Some speech may go to the wrong voice, since the share is measured and not exact; the speaker
  // count, the first speaker's number and the genders must match exactly.
  EXPECT_GE(share, 0.85);
  EXPECT_EQ(a.speakers, (std::vector<config::artifacts::SpeakerInfo>{{1, Gender::Male}, {2, Gender::Female}}));
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.back(), 1.0);
}

TEST_F(DiarizeStage, OneVoiceGivesOneSpeaker) {
  // With false as the last argument the conversation has a single voice, so this guards against
  // splitting one speaker into several.
  const auto c = voices_fixture::cached_conversation(analysis_fixture::fixtures_dir(), 8, false);
  write_transcript(video_id, voices_fixture::transcript_of(c));
  const auto a = run(c.wav);
  EXPECT_EQ(a.speaker_count, 1u);
  for (const auto& s : a.segments) EXPECT_EQ(s.speaker, 1u);
  EXPECT_EQ(a.speakers, (std::vector<config::artifacts::SpeakerInfo>{{1, Gender::Male}}));
}

TEST_F(DiarizeStage, GeneratedModelsRunThroughTheInferenceLayer) {
  install_model(diarize::camplus::kModelFile, true);
  install_model(diarize::gender::kModelFile, true);
  const auto& c = two_voices();
  auto transcript = voices_fixture::transcript_of(c);
  // Six real segments and one that starts a second after the audio ends. The last has no samples
  // to embed, so it stays in the result as speaker 0 and does not add to the speaker count.
  transcript.segments.resize(6);
  transcript.segments.push_back({"", c.duration_ms + 1000, c.duration_ms + 2000, {}});  // past the audio
  write_transcript(video_id, transcript);
  const auto a = run(c.wav);
  EXPECT_EQ(a.model, "CAM++-sv_zh_en_16k");
  ASSERT_EQ(a.segments.size(), 7u);
  EXPECT_EQ(a.segments.front().speaker, 1u);
  EXPECT_EQ(a.segments.back().speaker, 0u);
  // How many speakers the generated weights tell apart is not fixed here; only the form is
  // checked, with speakers numbered from 1 without gaps.
  ASSERT_GE(a.speaker_count, 1u);
  ASSERT_EQ(a.speakers.size(), a.speaker_count);  // the gender model answered for every speaker
  for (std::uint64_t i = 0; i < a.speaker_count; ++i) EXPECT_EQ(a.speakers[i].speaker, i + 1);
}

TEST_F(DiarizeStage, EmptyTranscriptAndSilentAudio) {
  const fs::path wav = analysis_fixture::work_dir() / (video_id + ".wav");
  test_support::WavBytes silent;
  silent.sample_rate = 16000;
  silent.pcm16({}).write(wav);
  write_transcript(video_id, {});
  auto a = run(wav);
  EXPECT_EQ(a.speaker_count, 0u);
  EXPECT_TRUE(a.segments.empty());
  EXPECT_TRUE(a.speakers.empty());
  // Even with nothing to do, completion is reported, exactly once. This has to be checked before
  // the second run, which appends to the same list.
  EXPECT_EQ(reported, std::vector<double>{1.0});

  pipeline::transcribe::Transcript t;
  // Now there are segments but no samples behind them: each keeps its times and gets speaker 0,
  // which is not counted as a speaker.
  t.segments = {{"", 0, 2000, {}}, {"", 2000, 4000, {}}};
  write_transcript(video_id, t);
  a = run(wav);
  EXPECT_EQ(a.segments, (std::vector<config::artifacts::SegmentSpeaker>{{0, 2000, 0}, {2000, 4000, 0}}));
  EXPECT_EQ(a.speaker_count, 0u);
}

TEST_F(DiarizeStage, StereoIsAveragedToMono) {
  const fs::path wav = analysis_fixture::work_dir() / (video_id + "-stereo.wav");
  test_support::WavBytes stereo;
  stereo.channels = 2;
  stereo.sample_rate = 16000;
  // Samples are scaled by 32768 and averaged over the two channels: (16384, 0) gives (0.5 + 0) / 2
  // = 0.25. The fifth sample has no partner, yet its frame is kept and still divided by two: 0.25
  // / 2 = 0.125. These values are exact in binary, so they can be compared with ==.
  stereo.pcm16({16384, 0, -16384, -16384, 8192}).write(wav);
  EXPECT_EQ(diarize::read_wav_mono(wav).value(), (std::vector<float>{0.25f, -0.5f, 0.125f}));
}

TEST_F(DiarizeStage, FailuresNameTheirCause) {
  const fs::path missing = analysis_fixture::work_dir() / "none.wav";
  // Transcript and wav are both missing here, and the error names the transcript: it is checked
  // first. An empty transcript is enough to get past that check below.
  auto no_transcript = diarize::diarize_video(video_id, missing, progress);
  ASSERT_FALSE(no_transcript);
  EXPECT_EQ(no_transcript.error(), error::diarize("no transcript for video — run transcribe first"));

  write_transcript(video_id, {});
  auto no_wav = diarize::diarize_video(video_id, missing, progress);
  ASSERT_FALSE(no_wav);
  EXPECT_EQ(no_wav.error(), error::diarize(fmt::format("audio wav missing ({}) — run extract_audio first", missing.string())));

  const fs::path junk = analysis_fixture::work_dir() / "junk.wav";
  test_support::write_file(junk, "not a wav");
  auto bad = diarize::diarize_video(video_id, junk, progress);
  ASSERT_FALSE(bad);
  // Only the prefix is fixed; what follows it is the wav reader's own reason.
  EXPECT_TRUE(bad.error().text.starts_with("open wav " + junk.string() + ": ")) << bad.error().text;
  // None of the three failed runs may leave an artifact behind, as a later run could take it for a
  // finished analysis.
  EXPECT_FALSE(config::artifacts::artifact_exists(video_id, ArtifactKind::Diarize));
}

TEST_F(DiarizeStage, AnUnreadableGenderModelLeavesTheGendersOut) {
  const fs::path broken = config::assets::model_path(diarize::gender::kModelFile);
  // A file that is present but unreadable differs from an absent one: with no file the genders are
  // still judged, as in the two-voice test, while here the speaker list stays empty. The stage
  // itself must still succeed, which run() checks.
  test_support::write_file(broken, "not a model");
  const auto& c = two_voices();
  auto transcript = voices_fixture::transcript_of(c);
  transcript.segments.resize(8);  // two turns of each voice: both reach 6 s
  write_transcript(video_id, transcript);
  const auto a = run(c.wav);
  EXPECT_EQ(a.speaker_count, 2u);
  EXPECT_TRUE(a.speakers.empty());
}

TEST(GenderModel, SoftmaxAndTheGeneratedModel) {
  EXPECT_EQ(diarize::gender::softmax(0.0f, 0.0f), (std::pair{0.5f, 0.5f}));
  // e^0 = 1 and e^ln 3 = 3, so the shares are 1/4 and 3/4.
  const auto [p0, p1] = diarize::gender::softmax(0.0f, std::log(3.0f));
  EXPECT_NEAR(p0, 0.25f, 1e-6f);
  EXPECT_NEAR(p1, 0.75f, 1e-6f);
  // e^1000 overflows a float, and dividing infinity by infinity would give NaN; the result must
  // still come out as exactly 1 and 0.
  EXPECT_EQ(diarize::gender::softmax(1000.0f, 0.0f), (std::pair{1.0f, 0.0f}));

  const auto model = test_models::models_dir() / diarize::gender::kModelFile;
  auto classifier = diarize::gender::load_classifier(model);
  ASSERT_TRUE(classifier) << error::display(classifier.error());
  EXPECT_EQ(classifier->input_name, "signal");
  const auto expected = test_models::read_expected(model);
  const auto& signal = expected.inputs.at("signal").data;
  std::vector<float> samples(signal.begin(), signal.end());
  auto p = diarize::gender::classify(*classifier, samples);
  ASSERT_TRUE(p) << error::display(p.error());
  const auto& logits = expected.outputs.at("logits").data;
  // The expected file holds raw logits while classify returns probabilities, so the logits go
  // through the same softmax before comparing.
  const auto want = diarize::gender::softmax(static_cast<float>(logits[0]), static_cast<float>(logits[1]));
  EXPECT_NEAR(p->first, want.first, 1e-4f);
  EXPECT_NEAR(p->second, want.second, 1e-4f);

  // The two sides of the minimum length: 511 samples are refused with an error, 512 are accepted.
  auto short_clip = diarize::gender::classify(*classifier, std::vector<float>(511, 0.1f));
  ASSERT_FALSE(short_clip);
  EXPECT_EQ(short_clip.error(), error::diarize("gender: clip too short (511 samples < 512)"));
  EXPECT_TRUE(diarize::gender::classify(*classifier, std::vector<float>(512, 0.1f)));
}

TEST(SpeakerModel, GeneratedModelGivesUnitEmbeddings) {
  auto embedder = diarize::camplus::load_embedder(test_models::models_dir() / diarize::camplus::kModelFile);
  ASSERT_TRUE(embedder) << error::display(embedder.error());
  EXPECT_EQ(embedder->input_name, "feats");
  EXPECT_EQ(embedder->output_name, "embs");
  std::vector<float> samples(16000);
  // A signal that varies irregularly but repeatably, at most 0.3 in size. The remainder is taken
  // after squaring, so the sine's argument stays below 49.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i * i % 977));
  auto e = diarize::camplus::embed(*embedder, samples);
  ASSERT_TRUE(e) << error::display(e.error());
  ASSERT_EQ(e->size(), 192u);
  float norm = 0.0f;
  for (float v : *e) norm += v * v;
  // This is the squared length; it is 1 exactly when the length is, so no square root is needed.
  EXPECT_NEAR(norm, 1.0f, 1e-4f);
  // Too short a clip is no error here, unlike in the gender model: 79 samples give a successful
  // but empty embedding, 80 a full one. Callers must check for empty.
  EXPECT_TRUE(diarize::camplus::embed(*embedder, std::vector<float>(79, 0.2f)).value().empty());
  EXPECT_EQ(diarize::camplus::embed(*embedder, std::vector<float>(80, 0.2f)).value().size(), 192u);

  auto missing = diarize::camplus::load_embedder("/no/such/model.onnx");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("onnxruntime: ")) << missing.error().text;
}

class DiarizeArm : public test_support::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    analysis_fixture::work_dir();
    install_model(diarize::camplus::kModelFile, false);
    install_model(diarize::gender::kModelFile, false);
    exec(fmt::format("INSERT INTO video (id, title, source_type, source_path, created_at) "
                     "VALUES ('{}', 't', 'file', '/v.mp4', datetime('now'))",
                     video_id));
    // The stage's count is read back from this transcript row, so the row has to exist before a
    // test runs the arm.
    ASSERT_TRUE(store::transcript::insert_if_absent(db(), video_id, {"english", "", 1000, 1, 0}, 0));
  }
  // An absent row or a failed query throws and fails the test; an empty result means the row is
  // there but holds no count.
  std::optional<std::uint32_t> stored_count() {
    return store::transcript::get_summary(db(), video_id).value().value().speaker_count;
  }
  std::string video_id = analysis_fixture::fresh_video_id();
};

// A stored analysis is kept only when the model this run would use made it:
// one by the other model, by an earlier stand-in or unreadable is made again,
// and the transcript row always gets the count of the file that stays.
TEST_F(DiarizeArm, KeepsOnlyAnAnalysisByTheModelItWouldUseAndStoresItsCount) {
  struct Case {
    const char* name;
    bool with_model;
    std::optional<std::string> stored_model;  // none: an unreadable file
    bool kept;
  };
  const Case cases[] = {
      {"the stand-in's own", false, std::string(diarize::stats_embedding::kModelId), true},
      {"the earlier stand-in's", false, "logmel-stats-160", false},
      {"the model's, now absent", false, "CAM++-sv_zh_en_16k", false},
      {"unreadable", false, std::nullopt, false},
      {"the model's own", true, "CAM++-sv_zh_en_16k", true},
      {"the stand-in's, the model now present", true, std::string(diarize::stats_embedding::kModelId), false},
  };
  const auto& c = two_voices();
  auto transcript = voices_fixture::transcript_of(c);
  transcript.segments.resize(8);
  write_transcript(video_id, transcript);
  const fs::path file = config::artifacts::video_artifact_path(video_id, ArtifactKind::Diarize);
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    install_model(diarize::camplus::kModelFile, t.with_model);
    // The stored analysis claims 3 speakers and has no segments, a mix a fresh run on these 8
    // segments would not give, so the file itself shows whether it was kept or made again.
    if (t.stored_model)
      ASSERT_TRUE(config::artifacts::write_diarization(video_id, ArtifactKind::Diarize,
                                                       {video_id, *t.stored_model, 3, {}, {}}));
    else
      test_support::write_file(file, "{\"video_id\":");
    EXPECT_EQ(diarize::run_diarize_stage(db(), video_id, c.wav, {}).value(), t.kept);
    const auto now = config::artifacts::read_diarization(video_id).value().value();
    EXPECT_EQ(now.model, t.with_model ? "CAM++-sv_zh_en_16k" : "logmel-voiced-stats-160");
    EXPECT_EQ(now.segments.size(), t.kept ? 0u : 8u);
    // Holds for kept files too: the recomputed cases before "the model's own" leave 2 in the row,
    // and keeping that file must bring it to 3.
    EXPECT_EQ(stored_count(), now.speaker_count);
    if (t.kept) EXPECT_EQ(now.speaker_count, 3u);
    // The count is known only for the built-in embedding, which tells the two voices apart; a
    // recompute with the generated model is checked by its segments alone.
    if (!t.kept && !t.with_model) EXPECT_EQ(now.speaker_count, 2u);
  }
}

}  // namespace
