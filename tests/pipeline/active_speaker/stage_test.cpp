// The active-speaker stage on a lavfi proxy with a hand-made face analysis:
// with the generated model, without any model, and its incremental rules.
#include <gtest/gtest.h>

#include <cmath>

#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "pipeline/active_speaker/asd.hpp"
#include "pipeline/active_speaker/stage.hpp"
#include "pipeline/peaks.hpp"
#include "pipeline/stored_record.hpp"
#include "pipeline/transcribe/model.hpp"
#include "support/analysis_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_models.hpp"
#include "support/wav_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace as = pipeline::active_speaker;
namespace faces = pipeline::faces;
using Ranges = std::vector<as::TimeRange>;

// 4 s of moving picture with a tone.
fs::path proxy() {
  return analysis_fixture::video("asd-proxy-4s.mp4",
                                 {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=4", "-f", "lavfi", "-i",
                                  "sine=frequency=300:sample_rate=48000:duration=4", "-c:v", "libx264", "-preset",
                                  "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
}

faces::FaceTrack face(std::uint64_t id, std::uint64_t person, float x, std::int64_t from = 0, std::int64_t to = 4000) {
  faces::FaceTrack t;
  t.id = id;
  t.person_id = person;
  for (std::int64_t ms = from; ms <= to; ms += 125) t.path.push_back({ms, {x, 0.3f, 0.2f, 0.3f}});
  t.observations = {{from, {x, 0.3f, 0.2f, 0.3f}, 0.9f}};
  return t;
}

void install_model(bool present, std::string_view generated = as::asd::kModelFile) {
  const fs::path target = config::assets::model_path(as::asd::kModelFile);
  fs::create_directories(target.parent_path());
  if (present)
    fs::copy_file(test_models::models_dir() / generated, target, fs::copy_options::overwrite_existing);
  else
    fs::remove(target);
}

class ActiveSpeakerStage : public ::testing::Test {
 protected:
  void SetUp() override {
    analysis_fixture::work_dir();
    install_model(true);
    write_faces({face(1, 10, 0.1f), face(2, 20, 0.6f)});
  }
  void write_faces(std::vector<faces::FaceTrack> tracks) {
    faces::FaceAnalysis f;
    f.video_id = id;
    f.tracks = std::move(tracks);
    ASSERT_TRUE(pipeline::stored_record::write(faces::faces_path(id), f));
  }
  error::Result<bool> run(const Ranges& ranges) {
    return as::ensure_active_speaker(id, video, analysis_fixture::work_dir() / "no-speech.wav", ranges,
                                     [this](double f) { last_progress = f; });
  }
  as::SpeakerAnalysis stored() { return as::read_analysis(id).value().value(); }
  std::string bytes() { return config::artifacts::read_bytes(as::analysis_path(id)).value().value_or(""); }

  std::string id = analysis_fixture::fresh_video_id();
  fs::path video = proxy();
  double last_progress = -1;
};

TEST_F(ActiveSpeakerStage, ScoresEveryFaceTrackAndThenOnlyWhatIsNew) {
  ASSERT_TRUE(run({{1000, 2000}, {0, 400}}).value());
  auto a = stored();
  EXPECT_EQ(a.model, "LR-ASD");
  EXPECT_EQ(a.covered, (Ranges{{0, 400}, {1000, 2000}}));
  ASSERT_EQ(a.tracks.size(), 2u);
  EXPECT_EQ(last_progress, 1.0);
  for (const auto& t : a.tracks) {
    ASSERT_EQ(t.scores.size(), 35u) << t.track_id;  // 25 frames, then 10, in request order
    EXPECT_EQ(t.scores.front().ts_ms, 1000);
    EXPECT_EQ(t.scores[24].ts_ms, 1960);
    EXPECT_EQ(t.scores[25].ts_ms, 0);
    float sum = 0;
    for (const auto& s : t.scores) {
      EXPECT_GT(s.speaking, 0.0f);  // the model's sigmoid, never a fixed score
      EXPECT_LT(s.speaking, 1.0f);
      EXPECT_NE(s.speaking, 0.5f);
      sum += s.speaking;
    }
    EXPECT_FLOAT_EQ(t.mean_score, sum / 35.0f);
  }
  EXPECT_EQ(a.tracks[0].person_id, 10u);

  const auto first = bytes();
  EXPECT_FALSE(run({{1000, 2000}}).value());  // nothing new
  EXPECT_EQ(bytes(), first);

  // Persons regrouped: rewritten with the new persons and the same scores.
  write_faces({face(1, 30, 0.1f), face(2, 20, 0.6f)});
  EXPECT_TRUE(run({{1000, 2000}}).value());
  auto regrouped = stored();
  EXPECT_EQ(regrouped.tracks[0].person_id, 30u);
  EXPECT_EQ(regrouped.tracks[0].scores, a.tracks[0].scores);

  // A new face track over covered ranges: scored over the request alone.
  write_faces({face(1, 30, 0.1f), face(2, 20, 0.6f), face(3, 40, 0.4f)});
  EXPECT_TRUE(run({{1000, 1400}}).value());
  auto grown = stored();
  ASSERT_EQ(grown.tracks.size(), 3u);
  EXPECT_EQ(grown.tracks[0].scores, a.tracks[0].scores);
  EXPECT_EQ(grown.tracks[2].scores.size(), 10u);
  EXPECT_EQ(grown.covered, a.covered);

  // A new range without a new track: covered grows, no scores are added.
  EXPECT_TRUE(run({{3000, 3500}}).value());
  auto wider = stored();
  EXPECT_EQ(wider.covered, (Ranges{{0, 400}, {1000, 2000}, {3000, 3500}}));
  EXPECT_EQ(wider.tracks, grown.tracks);
}

// Pieces of unequal length in a pool (handed out largest first) give every
// track the scores one worker gives, in request order.
TEST_F(ActiveSpeakerStage, APoolOfUnequalPiecesScoresAsOneWorkerDoes) {
  // 60 + 10 + 10 frames: three workers cut the first range into 27, 27 and 6.
  const Ranges ranges{{1000, 3400}, {0, 400}, {3600, 4000}};
  std::optional<as::SpeakerAnalysis> alone;
  {
    test_support::ScopedEnv one("BROLVEK_ASD_WORKERS", "1");
    ASSERT_TRUE(run(ranges).value());
    alone = stored();
  }
  id = analysis_fixture::fresh_video_id();
  write_faces({face(1, 10, 0.1f), face(2, 20, 0.6f)});
  test_support::ScopedEnv three("BROLVEK_ASD_WORKERS", "3");
  ASSERT_TRUE(run(ranges).value());
  const auto pooled = stored();
  ASSERT_EQ(pooled.tracks.size(), 2u);
  for (std::size_t t = 0; t < 2; ++t) {
    const auto& scores = pooled.tracks[t].scores;
    ASSERT_EQ(scores.size(), 80u);
    EXPECT_EQ(scores[0].ts_ms, 1000);
    EXPECT_EQ(scores[60].ts_ms, 0);
    EXPECT_EQ(scores[70].ts_ms, 3600);
    EXPECT_EQ(scores, alone->tracks[t].scores) << "track " << t;
  }
}

TEST_F(ActiveSpeakerStage, OneVisibleFaceOrNoSpeechGetsFixedScores) {
  write_faces({face(1, 10, 0.1f, 0, 1000), face(2, 20, 0.6f, 500, 4000), face(3, 30, 0.3f, 2000, 2000)});
  pipeline::transcribe::Transcript t;
  t.language = "english";
  t.segments = {{"hello", 0, 600, {}}};  // speech windows: -200 … 800
  ASSERT_TRUE(config::artifacts::write_transcript(
      config::artifacts::video_artifact_path(id, config::artifacts::ArtifactKind::Transcript), t));
  ASSERT_TRUE(run({{0, 1200}}).value());
  const auto a = stored();
  ASSERT_EQ(a.tracks.size(), 3u);
  for (const auto& s : a.tracks[0].scores) {
    if (s.ts_ms < 500) EXPECT_EQ(s.speaking, 0.5f) << s.ts_ms;  // alone in speech
    if (s.ts_ms >= 500 && s.ts_ms <= 800) EXPECT_NE(s.speaking, 0.5f) << s.ts_ms;  // two faces: the model
    if (s.ts_ms > 800) EXPECT_EQ(s.speaking, 0.0f) << s.ts_ms;  // outside speech
  }
  EXPECT_EQ(a.tracks[0].scores.size(), 26u);  // 0 … 1000 ms
  EXPECT_TRUE(a.tracks[2].scores.empty());    // a single path point is never scored
  EXPECT_EQ(a.tracks[2].mean_score, 0.0f);
}

// Without the model the built-in scorer scores the same frames and names
// itself; an analysis by the other scorer is never built on but made again.
TEST_F(ActiveSpeakerStage, WithoutTheModelTheBuiltInScorerScoresUntilTheModelArrives) {
  install_model(false);
  ASSERT_TRUE(run({{0, 1000}}).value());
  auto a = stored();
  EXPECT_EQ(a.model, as::builtin::kModelId);
  EXPECT_EQ(a.covered, (Ranges{{0, 1000}}));
  ASSERT_EQ(a.tracks.size(), 2u);
  EXPECT_EQ(a.tracks[0].scores.size(), 25u);
  EXPECT_FALSE(run({{0, 1000}}).value());

  install_model(true);
  EXPECT_TRUE(run({{0, 1000}}).value());
  a = stored();
  EXPECT_EQ(a.model, "LR-ASD");
  ASSERT_EQ(a.tracks.size(), 2u);
  EXPECT_EQ(a.tracks[0].scores.size(), 25u);
  EXPECT_NE(a.tracks[0].scores[0].speaking, 0.1f);  // the model's, not the still picture's

  install_model(false);
  EXPECT_TRUE(run({{0, 1000}}).value());
  EXPECT_EQ(stored().model, as::builtin::kModelId);

  // The voices' owners are in the built-in scores: voices that arrive, or
  // change, make them again.
  config::artifacts::DiarizationAnalysis voices;
  voices.video_id = id;
  voices.model = "logmel-voiced-stats-160";
  voices.speaker_count = 1;
  voices.segments = {{0, 1000, 1}};
  ASSERT_TRUE(config::artifacts::write_diarization(id, config::artifacts::ArtifactKind::Diarize, voices));
  EXPECT_TRUE(run({{0, 1000}}).value());
  EXPECT_EQ(stored().model, "mouth-motion-voice-owner-1+logmel-voiced-stats-160");
  EXPECT_FALSE(run({{0, 1000}}).value());
  voices.model = "CAM++-sv_zh_en_16k";
  ASSERT_TRUE(config::artifacts::write_diarization(id, config::artifacts::ArtifactKind::Diarize, voices));
  EXPECT_TRUE(run({{0, 1000}}).value());
  EXPECT_EQ(stored().model, "mouth-motion-voice-owner-1+CAM++-sv_zh_en_16k");
}

TEST_F(ActiveSpeakerStage, EmptyRequestWithAKnownDurationMarksNothingScored) {
  pipeline::peaks::PeaksSummary peaks;
  peaks.video_id = id;
  peaks.duration_ms = 4000;
  ASSERT_TRUE(config::artifacts::write_peaks_summary(id, peaks));
  ASSERT_TRUE(run({}).value());
  EXPECT_EQ(stored(), (as::SpeakerAnalysis{id, "LR-ASD", 25.0f, {}, {}}));
  EXPECT_FALSE(run({}).value());
  // The face tracks are still new: a later request scores them.
  ASSERT_TRUE(run({{0, 400}}).value());
  EXPECT_EQ(stored().tracks.size(), 2u);
}

TEST_F(ActiveSpeakerStage, WholeVideoNeedsTheSpeechWavAndRescoresEverything) {
  auto missing = run({});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), error::active_speaker("speech audio not found: " +
                                                   (analysis_fixture::work_dir() / "no-speech.wav").string() +
                                                   " — run extract_audio first"));
  const fs::path wav = analysis_fixture::work_dir() / (id + ".wav");
  test_support::WavBytes silent;
  silent.sample_rate = 16000;
  silent.pcm16(std::vector<std::int16_t>(16000 * 4, 0)).write(wav);
  ASSERT_TRUE(as::ensure_active_speaker(id, video, wav, {}, {}).value());
  const auto a = stored();
  EXPECT_TRUE(a.covered.empty());
  ASSERT_EQ(a.tracks.size(), 2u);
  EXPECT_EQ(a.tracks[0].scores.size(), 100u);  // every frame of the proxy
  // Tracks without a covered list are not trusted: the next call scores again.
  ASSERT_TRUE(run({{0, 400}}).value());
  EXPECT_EQ(stored().tracks[0].scores.size(), 10u);
}

TEST_F(ActiveSpeakerStage, FailuresNameTheirCause) {
  auto no_proxy = as::ensure_active_speaker(id, analysis_fixture::work_dir() / "none.mp4", "", {{0, 1000}}, {});
  ASSERT_FALSE(no_proxy);
  EXPECT_EQ(no_proxy.error().text, "proxy video not found: " + (analysis_fixture::work_dir() / "none.mp4").string());
  id = analysis_fixture::fresh_video_id();
  auto no_faces = run({{0, 1000}});
  ASSERT_FALSE(no_faces);
  EXPECT_EQ(no_faces.error(), error::active_speaker("no face analysis for video — run faces first"));
}

TEST_F(ActiveSpeakerStage, AScoreThatIsNotANumberFailsItsTrackAndWritesNothing) {
  install_model(true, "lr_asd_nan.onnx");
  auto failed = run({{0, 400}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), error::active_speaker("the model gave face track 1 a score that is not a number at 0 ms"));
  EXPECT_FALSE(as::read_analysis(id).value().has_value());
}

TEST_F(ActiveSpeakerStage, AnUnreadableFileIsComputedAgain) {
  fs::create_directories(as::analysis_path(id).parent_path());
  test_support::write_file(as::analysis_path(id), R"({"video_id":"x","tracks":[{"speaking":null}]})");
  ASSERT_TRUE(run({{0, 400}}).value());
  EXPECT_EQ(stored().tracks.size(), 2u);
}

}  // namespace
