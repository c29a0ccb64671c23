// The built-in speaking scorer: who owns each voice, the mouth against the
// voice on a real face, and the whole stage without the model file on a wide
// shot of two real faces over real recorded speech.
#include "pipeline/active_speaker/builtin.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "pipeline/active_speaker/asd.hpp"
#include "pipeline/active_speaker/stage.hpp"
#include "pipeline/active_speaker/timeline.hpp"
#include "pipeline/faces/stage.hpp"
#include "pipeline/plan/follow/speaker.hpp"
#include "pipeline/shots.hpp"
#include "support/analysis_fixture.hpp"
#include "support/talking_faces_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace as = pipeline::active_speaker;
namespace builtin = pipeline::active_speaker::builtin;
namespace faces = pipeline::faces;
using config::artifacts::SegmentSpeaker;

// A box every 125 ms, always in the same place: these tests depend on when a face is visible and
// whose it is, not on where it sits.
faces::FaceTrack track(std::uint64_t id, std::uint64_t person, std::int64_t from, std::int64_t to) {
  faces::FaceTrack t;
  t.id = id;
  t.person_id = person;
  for (std::int64_t ms = from; ms <= to; ms += 125) t.path.push_back({ms, {0.3f, 0.3f, 0.2f, 0.3f}});
  return t;
}

TEST(VoiceOwners, EachVoiceGoesToThePersonAloneOnScreenWhileItTalks) {
  struct Case {
    const char* what;
    std::vector<faces::FaceTrack> tracks;
    std::vector<SegmentSpeaker> voices;
    std::map<std::uint64_t, std::uint64_t> owners;
  };
  // Each person has two tracks, a close-up and a place in the two-shot. Ownership must therefore
  // be settled by person id, not by track id.
  const std::vector<faces::FaceTrack> podcast = {
      track(1, 10, 0, 2000), track(2, 20, 2125, 4000),  // close-ups
      track(3, 10, 4125, 8000), track(4, 20, 4125, 8000)};  // a wide two-shot
  // Only time with a single person on screen counts. In the reaction case voice 1 has 2000 ms with
  // person 10 against 475 ms with person 20, so 10 wins. The 800 ms case is too short to decide,
  // and 900-3300 splits into about 1100 ms and 1175 ms, too even to name an owner. Speaker number
  // 0 stands for no known voice and gets none.
  const Case cases[] = {
      {"close-ups of whoever speaks", podcast, {{0, 2000, 1}, {2125, 4000, 2}, {4125, 8000, 1}}, {{1, 10}, {2, 20}}},
      {"a reaction shot is outvoted", podcast, {{0, 2000, 1}, {2125, 2600, 1}, {2600, 4000, 2}}, {{1, 10}, {2, 20}}},
      {"a voice heard only over the two-shot", podcast, {{4125, 8000, 1}}, {}},
      {"under a second alone", podcast, {{1200, 2000, 1}}, {}},
      {"alone as long with either", podcast, {{900, 3300, 1}}, {}},
      {"no speaker number", podcast, {{0, 2000, 0}}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(builtin::voice_owners(c.tracks, builtin::voice_spans(c.voices)), c.owners) << c.what;
}

TEST(VoiceOwners, TheOwnerScoresHighInATwoShotAndTheOtherLowWhileTheOwnerIsVisible) {
  // Track 1 gives voice 1 to person 10, and track 3 is that same person in the two-shot until 6000
  // ms. Track 4 outlasts it, which leaves a time when the voice goes on without its owner in the
  // picture.
  const auto cues = builtin::make_cues({track(1, 10, 0, 2000), track(3, 10, 4125, 6000), track(4, 20, 4125, 8000)},
                                       {{0, 2000, 1}, {4125, 7000, 1}});
  const std::vector<std::int64_t> times = {4200, 5000, 6500};  // the owner's face is gone at 6500
  // Identical grey crops show no mouth movement at all, and the rows are evenly loud. The owner's
  // high score can then come only from the voice, not from the pictures.
  const std::vector<std::vector<std::uint8_t>> crops(3, std::vector<std::uint8_t>(as::asd::kCropBytes, 128));
  const std::vector<float> rows(3 * 4 * 13, 20.0f);
  const auto owner = builtin::frame_scores(cues, 3, times, crops, rows);
  const auto other = builtin::frame_scores(cues, 4, times, crops, rows);
  EXPECT_EQ(owner[0], builtin::kOwnerScore);
  EXPECT_EQ(owner[1], builtin::kOwnerScore);
  EXPECT_EQ(other[0], builtin::kOtherScore);
  EXPECT_EQ(other[1], builtin::kOtherScore);
  // Without the owner in the picture the mouth decides: a still one is low.
  EXPECT_LT(other[2], 0.3f);
}

// The astronaut's face as the crop reader cuts it (her box widened by 40%,
// 112 × 112 grey), its mouth opened by `drop` pixels.
class MouthCue : public ::testing::Test {
 protected:
  // The frame is decoded once and shared by the whole suite through face_. The size check matters
  // because opened() indexes 112 × 112 bytes without further checks.
  static void SetUpTestSuite() {
    auto run = clients::ffmpeg::run_captured(
        "/usr/bin/ffmpeg", {"-v", "error", "-nostdin", "-i", analysis_fixture::kPortrait, "-vf",
                            "crop=133:148:157:62,scale=112:112,format=gray", "-frames:v", "1", "-f", "rawvideo", "pipe:1"},
        60'000);
    ASSERT_TRUE(run && run->success());
    face_.assign(run->out.begin(), run->out.end());
    ASSERT_EQ(face_.size(), as::asd::kCropBytes);
  }
  // Builds a crop from face_ by choosing, for each output pixel, the pixel to copy. A sideways
  // shift repeats the edge column where it would read outside the picture.
  static std::vector<std::uint8_t> opened(float drop, int shift_x = 0) {
    std::vector<std::uint8_t> crop(as::asd::kCropBytes);
    for (int y = 0; y < 112; ++y)
      for (int x = 0; x < 112; ++x) {
        const int sx = std::clamp(x - shift_x, 0, 111);
        int sy = y;
        // Inside the mouth patch the picture slides down by whole pixels, and nothing above row 64
        // is read. With a drop of 8, rows 64 to 72 all repeat row 64, while row 95 shows what was
        // in row 87.
        if (y >= 64 && y < 96 && x >= 36 && x < 76) sy = std::max(64, y - static_cast<int>(drop));
        crop[y * 112 + x] = face_[sy * 112 + sx];
      }
    return crop;
  }
  static inline std::vector<std::uint8_t> face_;
};

// Syllables at about 4 a second: the loudness and the jaw rise and fall together.
TEST_F(MouthCue, AMouthMovingWithTheVoiceScoresHighAStillOneOrASilentOneLow) {
  constexpr std::size_t n = 50;
  // Swings between 0 and 1 with a period of 2π, about 6.3 frames. At four 10 ms rows a frame that
  // is roughly 250 ms a syllable.
  auto syllable = [](std::size_t k) { return 0.5f + 0.5f * std::sin(static_cast<float>(k) * 1.0f); };
  std::vector<float> voice(n * 4 * 13, 0.0f), silence(n * 4 * 13, 0.0f);
  for (std::size_t r = 0; r < n * 4; ++r) {
    // Only the first of each row's 13 values, the log energy, is filled in. The integer division r
    // / 4 gives the four rows of a frame the loudness that belongs to that frame's jaw position,
    // between 17 and 22.
    voice[r * 13] = 17.0f + 5.0f * syllable(r / 4);
    silence[r * 13] = 10.0f;  // room noise
  }
  std::vector<std::vector<std::uint8_t>> talking, out_of_step, still, swaying;
  for (std::size_t k = 0; k < n; ++k) {
    talking.push_back(opened(8.0f * syllable(k)));
    out_of_step.push_back(opened(8.0f * syllable(k + 2)));  // half a syllable off the voice
    still.push_back(opened(0.0f));
    // Shifting every other frame by 3 pixels changes the mouth patch, but the rest of the face
    // changes with it. Movement shared by the whole face must not pass for speech.
    swaying.push_back(opened(0.0f, k % 2 == 0 ? 0 : 3));  // the whole head moves, the mouth with it
  }
  auto mean = [](const std::vector<float>& v) { return std::accumulate(v.begin(), v.end(), 0.0f) / v.size(); };
  EXPECT_GT(mean(builtin::mouth_scores(talking, voice)), 0.7f);
  EXPECT_GT(mean(builtin::mouth_scores(talking, voice)), mean(builtin::mouth_scores(out_of_step, voice)) + 0.1f);
  EXPECT_LT(mean(builtin::mouth_scores(still, voice)), 0.2f);
  EXPECT_LT(mean(builtin::mouth_scores(talking, silence)), 0.2f);
  EXPECT_LT(mean(builtin::mouth_scores(swaying, voice)), 0.4f);
  EXPECT_EQ(builtin::mouth_scores({}, {}).size(), 0u);
  // A single frame has no neighbour to show movement against, so it must score low even with an
  // open mouth and a voice. Its audio is 4 × 13 = 52 values.
  const std::vector<std::vector<std::uint8_t>> one{talking[3]};
  EXPECT_LT(builtin::mouth_scores(one, std::span(voice).first(52))[0], 0.2f);
}

// ---- the stage on real faces and real speech

class BuiltinScorer : public ::testing::Test {
 protected:
  // Without the model file the stage falls back to the built-in scorer, which the first test
  // confirms through the model id. Removing a file that is already gone is no error, so this can
  // run before each test.
  void SetUp() override {
    analysis_fixture::work_dir();
    fs::remove(config::assets::model_path(as::asd::kModelFile));
  }
  // What one pass over a shot leaves: the stored faces and speaker scores, then the timeline and
  // camera keys worked out from them.
  struct Run {
    faces::FaceAnalysis faces;
    as::SpeakerAnalysis speaker;
    std::vector<as::SpeakerTimelineEntry> timeline;
    std::vector<domain::plan::PlanKey> keys;
  };
  // Runs the stages in order, shots, faces, then speaker, and reads their results back by video
  // id. Callers use a fresh id for each shot so that results of an earlier one are not picked up.
  // The checks are EXPECTs because a gtest ASSERT cannot be used in a function that returns a
  // value; a result that is missing after a failed stage makes value() throw.
  Run analyse(const talking_faces::Shot& shot, const std::string& id) {
    const std::vector<as::TimeRange> range{{0, shot.duration_ms}};
    auto ignore = [](double) {};
    EXPECT_TRUE(pipeline::shots::ensure_shots(id, shot.video, range, ignore).has_value());
    auto found = faces::ensure_faces(id, shot.video, range, ignore);
    EXPECT_TRUE(found.has_value()) << error::display(found.error());
    auto scored = as::ensure_active_speaker(id, shot.video, shot.speech.wav, range, ignore);
    EXPECT_TRUE(scored.has_value()) << error::display(scored.error());
    Run r;
    r.faces = faces::read_faces(id).value().value();
    r.speaker = as::read_analysis(id).value().value();
    r.timeline = as::speaker_timeline({{0, shot.duration_ms}}, r.faces, r.speaker);
    auto paths = faces::get_faces_range(id, 0, shot.duration_ms).value();
    // The keys are for a 9:16 crop of the wide picture, too narrow to settle the question by
    // showing everything, so its centre tells whom the camera chose.
    r.keys = pipeline::plan::follow::follow_speaker(paths, r.timeline, 0, shot.duration_ms, 9.0 / 16.0,
                                                    talking_faces::kWidth, talking_faces::kHeight);
    return r;
  }
  // The crop centre at t: the last key at or before it.
  static float framed_cx(const std::vector<domain::plan::PlanKey>& keys, std::int64_t t) {
    // Before the first key its centre already holds, and with no keys the middle of the picture
    // does. The loop keeps the last match, so it relies on the keys being in time order.
    float cx = keys.empty() ? 0.5f : static_cast<float>(keys.front().view.cx);
    for (const auto& k : keys)
      if (k.t_ms <= t) cx = static_cast<float>(k.view.cx);
    return cx;
  }
  // Of the 250 ms steps inside the recording's speech, those at which the
  // camera is nearer the astronaut than Grace Hopper.
  static double astronaut_share(const Run& r, const talking_faces::Shot& shot) {
    std::size_t steps = 0, framed = 0;
    for (const auto& clip : shot.speech.clips)
      for (std::int64_t t = clip.start_ms; t < std::min(clip.end_ms, shot.duration_ms); t += 250) {
        ++steps;
        const float cx = framed_cx(r.keys, t);
        framed += std::abs(cx - shot.astronaut_cx) < std::abs(cx - shot.hopper_cx);
      }
    // With no speech step to judge the share is 0, which fails the caller's threshold instead of
    // dividing by zero.
    return steps ? static_cast<double>(framed) / static_cast<double>(steps) : 0.0;
  }
  fs::path dir(const std::string& name) { return analysis_fixture::work_dir() / name; }
};

TEST_F(BuiltinScorer, TheFaceWhoseMouthMovesWithTheVoiceIsFramedWhileItSpeaks) {
  // The same face speaks from either side, so a scorer that merely favoured one half of the
  // picture would fail one of the two rounds.
  for (auto side : {talking_faces::Mouth::AstronautLeft, talking_faces::Mouth::AstronautRight}) {
    const bool left = side == talking_faces::Mouth::AstronautLeft;
    const auto shot = talking_faces::make(dir(left ? "talking-left" : "talking-right"), side, 12000);
    const auto r = analyse(shot, analysis_fixture::fresh_video_id());
    EXPECT_EQ(r.speaker.model, builtin::kModelId);
    ASSERT_FALSE(r.keys.empty());
    const double share = astronaut_share(r, shot);
    std::printf("astronaut %s: framed in %.0f%% of the speech steps\n", left ? "left" : "right", 100 * share);
    EXPECT_GE(share, 0.9) << (left ? "left" : "right");
  }
}

// Each face's close-up while its voice talks: in the wide shot that follows,
// where no mouth moves, the camera goes to whoever's voice is heard.
TEST_F(BuiltinScorer, TheCloseUpsTellWhoseVoiceIsHeardInTheWideShot) {
  const auto shot = talking_faces::make_cut_together(dir("cut-together"), 12000);
  const auto id = analysis_fixture::fresh_video_id();
  config::artifacts::DiarizationAnalysis voices;
  voices.video_id = id;
  voices.speaker_count = 2;
  // The first 6 seconds tie voice 1 to the astronaut and voice 2 to the other face. Over the wide
  // shot both voices return for 3 seconds each.
  voices.segments = {{0, 3000, 1}, {3000, 6000, 2}, {6000, 9000, 1}, {9000, 12000, 2}};
  // The voices must be stored before analyse runs, since the stage is handed only the video id and
  // has to find them under it.
  ASSERT_TRUE(config::artifacts::write_diarization(id, config::artifacts::ArtifactKind::Diarize, voices));
  const auto r = analyse(shot, id);
  std::size_t steps = 0, right = 0;
  for (std::int64_t t = 6000; t < 12000; t += 250) {
    const float cx = framed_cx(r.keys, t);
    const bool astronaut = std::abs(cx - shot.astronaut_cx) < std::abs(cx - shot.hopper_cx);
    ++steps;
    // Correct means the astronaut before 9000 ms and the other face after it. A camera that stayed
    // on one person would get just half of the steps right.
    right += astronaut == (t < 9000);
  }
  std::printf("wide shot: the voice's owner framed in %zu of %zu steps\n", right, steps);
  // 6000 to 11750 in steps of 250 makes 24 steps, and the integer division asks for at least 21 of
  // them.
  EXPECT_GE(right, steps * 9 / 10);
}

TEST_F(BuiltinScorer, AVoiceOverTwoStillFacesKeepsOnePerson) {
  const auto shot = talking_faces::make(dir("voice-over"), talking_faces::Mouth::Still, 12000);
  const auto id = analysis_fixture::fresh_video_id();
  config::artifacts::DiarizationAnalysis voices;
  voices.video_id = id;
  voices.speaker_count = 1;
  // One voice covers all the speech, but with both faces in view nobody is ever alone with it, so
  // it finds no owner and the still mouths have to decide.
  for (const auto& clip : shot.speech.clips) voices.segments.push_back({clip.start_ms, clip.end_ms, 1});
  ASSERT_TRUE(config::artifacts::write_diarization(id, config::artifacts::ArtifactKind::Diarize, voices));
  const auto r = analyse(shot, id);
  // Both faces must have been scored, or the checks below could pass with nothing to look at.
  ASSERT_GE(r.speaker.tracks.size(), 2u);
  // A single entry for the whole shot means the speaker never changes hands, so the camera has no
  // cause to jump between the faces.
  EXPECT_EQ(r.timeline.size(), 1u);
  for (const auto& t : r.speaker.tracks)
    for (const auto& s : t.scores) EXPECT_LE(s.speaking, 0.55f) << t.track_id << " at " << s.ts_ms;
}

}  // namespace
