// A two-person podcast of real voices and real portraits (see
// podcast_fixture.hpp) through the job's own analysis stages: transcription,
// diarization, shots, faces and the active speaker, then the speaker
// timeline and the speaker camera over the whole talk, as a 9:16 clip frames
// it. Measured against the ground truth: in the wide shots, how much of each
// person's speech the camera spends on that person, when it switches and how
// long after a turn began, and how many persons the faces stage made of the
// two people.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "pipeline/active_speaker/asd.hpp"
#include "pipeline/active_speaker/timeline.hpp"
#include "pipeline/dispatch.hpp"
#include "pipeline/faces/follow.hpp"
#include "pipeline/plan/follow/shots.hpp"
#include "pipeline/plan/follow/speaker.hpp"
#include "pipeline/plan/layout.hpp"
#include "pipeline/render/view.hpp"
#include "pipeline/shots.hpp"
#include "support/analysis_fixture.hpp"
#include "support/job_run.hpp"
#include "support/podcast_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace pod = podcast_fixture;
namespace faces = pipeline::faces;

// What the analysis stages stored for the podcast.
struct Analysed {
  faces::FaceAnalysis faces;
  std::optional<pipeline::active_speaker::SpeakerAnalysis> speaker;
  std::vector<std::int64_t> cuts;
  std::uint64_t speakers = 0;
};

class PodcastJob : public test_support::JobRunTest {
 protected:
  Analysed analyse(const pod::Podcast& p) {
    store::job::FileVideoSource source;
    source.path = p.video.string();
    source.file_name = "podcast.mp4";
    source.duration_secs = static_cast<double>(p.duration_ms) / 1000.0;
    std::string config = test_support::static_config(false);
    config.replace(config.find("\"static\""), 8, "\"face\"");
    config.replace(config.find("[0,60]"), 6, "[0," + std::to_string(p.duration_ms / 1000 + 1) + "]");
    auto parsed = json::record::read<domain::pipeline_config::PipelineConfig>(config);
    EXPECT_TRUE(parsed);
    auto job = store::job::create_with_video(db(), store::job::CreateJobInput{source, *parsed});
    EXPECT_TRUE(job.has_value());
    // The stages that need a language model or make clips count as done.
    const std::set<std::string> elsewhere = {"detect", "edit", "score", "fetch_master", "render"};
    pipeline::runner::RunnerHooks hooks{
        [&](pipeline::context::JobRunContext& ctx, std::size_t index, const pipeline::StageDef& stage) {
          if (elsewhere.contains(std::string(stage.id))) return error::Result<bool>(true);
          return pipeline::dispatch::run_stage(ctx, index, stage);
        },
        [](const std::string&, const std::string&) {},
        {},
        {}};
    run_now(*job, hooks);
    const auto after = reread(job->id);
    EXPECT_EQ(after.status, "completed") << after.current_stage.value_or("") << " " << after.error_message.value_or("");

    Analysed a;
    a.faces = faces::read_faces(job->video_id).value().value();
    a.speaker = pipeline::active_speaker::read_analysis(job->video_id).value();
    a.cuts = pipeline::shots::read_shots(job->video_id).value().value().cuts;
    a.speakers = config::artifacts::read_diarization(job->video_id).value().value().speaker_count;
    return a;
  }
};

// The true person a face track shows: the close-up's person, or in a wide
// shot the one whose place is nearer to the track's middle point; -1 for a
// face found where neither is.
int person_of(const faces::FaceTrack& t, const pod::Podcast& p) {
  const auto& mid = t.path.empty() ? faces::PathPoint{t.observations[t.observations.size() / 2].ts_ms,
                                                      t.observations[t.observations.size() / 2].bbox}
                                   : t.path[t.path.size() / 2];
  const double cx = mid.bbox.x + mid.bbox.w / 2, cy = mid.bbox.y + mid.bbox.h / 2;
  const int shows = p.shot_at(mid.ts_ms).shows;
  const auto near = [&](const pod::Place& place) {
    return std::abs(cx - place.cx) < place.w && std::abs(cy - place.cy) * pod::kHeight < place.w * pod::kWidth;
  };
  if (shows != pod::kWide) return near(p.close[shows]) ? shows : -1;
  for (int who : {pod::kAstronaut, pod::kHopper})
    if (near(p.wide[who])) return who;
  return -1;
}

// The person inside a crop of the given aspect centred at `cx` of a wide
// shot, or -1.
int framed_in_wide(double cx, const pod::Podcast& p, double aspect = 9.0 / 16.0) {
  const double half = 0.5 * (pod::kHeight * aspect) / pod::kWidth;
  for (int who : {pod::kAstronaut, pod::kHopper})
    if (std::abs(p.wide[who].cx - cx) < half) return who;
  return -1;
}

// A change of speaker inside a wide shot, and how long the camera took to
// show the new one (none: not before the shot ended or 2 s after the turn).
struct TurnSeen {
  std::int64_t start_ms = 0;
  bool lasts = false;  // the turn, and the shot, go on for 1.5 s at least
  std::optional<std::int64_t> delay_ms;
};

struct Framing {
  std::int64_t speech_ms[2] = {0, 0}, framed_ms[2] = {0, 0};
  std::vector<std::int64_t> switches;  // of the framed person, inside wide shots
  std::vector<TurnSeen> turns;
  double share() const {
    const auto speech = speech_ms[0] + speech_ms[1];
    return speech ? double(framed_ms[0] + framed_ms[1]) / double(speech) : 0.0;
  }
};

// Walks the wide shots in 20 ms steps: who speaks, who the camera shows.
Framing measure(const pod::Podcast& p, const std::vector<domain::plan::PlanKey>& keys) {
  Framing f;
  const pipeline::render::view::Keys camera = keys;
  const auto framed_at = [&](std::int64_t t) {
    return framed_in_wide(pipeline::render::view::view_at({}, camera, double(t)).cx, p);
  };
  for (const auto& shot : p.shots) {
    if (shot.shows != pod::kWide) continue;
    int last_framed = -1;
    for (std::int64_t t = shot.start_ms; t < shot.end_ms; t += 20) {
      const int framed = framed_at(t);
      if (last_framed >= 0 && framed >= 0 && framed != last_framed) f.switches.push_back(t);
      if (framed >= 0) last_framed = framed;
      const int speaker = p.speaker_at(t);
      if (speaker < 0) continue;
      f.speech_ms[speaker] += 20;
      if (framed == speaker) f.framed_ms[speaker] += 20;
    }
  }
  for (std::size_t i = 1; i < p.speech.size(); ++i) {
    const auto& voice = p.speech[i];
    const auto& shot = p.shot_at(voice.start_ms);
    if (voice.person == p.speech[i - 1].person || shot.shows != pod::kWide) continue;
    std::int64_t turn_end = voice.end_ms;
    for (std::size_t j = i + 1; j < p.speech.size() && p.speech[j].person == voice.person; ++j)
      turn_end = p.speech[j].end_ms;
    TurnSeen seen{voice.start_ms, std::min(turn_end, shot.end_ms) - voice.start_ms >= 1500, std::nullopt};
    for (std::int64_t t = voice.start_ms; t < std::min(shot.end_ms, turn_end + 2000) && !seen.delay_ms; t += 20)
      if (framed_at(t) == voice.person) seen.delay_ms = t - voice.start_ms;
    f.turns.push_back(seen);
  }
  return f;
}

TEST_F(PodcastJob, TheWideShotsFrameWhoeverSpeaks) {
  if (!pod::available()) GTEST_SKIP() << "pocketsphinx-testdata, python3-skimage or python3-matplotlib is missing";
  analysis_fixture::work_dir();
  // Without the active-speaker model file the built-in scorer is what runs.
  fs::remove(config::assets::model_path(pipeline::active_speaker::asd::kModelFile));
  const auto p = pod::cached(analysis_fixture::fixtures_dir());
  ASSERT_GE(p.shots.size(), 10u);
  const auto a = analyse(p);

  // The stages see the podcast as made: its cuts and its two voices.
  std::size_t found_cuts = 0;
  for (std::size_t s = 1; s < p.shots.size(); ++s)
    found_cuts += std::any_of(a.cuts.begin(), a.cuts.end(),
                              [&](std::int64_t c) { return std::abs(c - p.shots[s].start_ms) <= 40; });
  EXPECT_EQ(found_cuts, p.shots.size() - 1);
  EXPECT_EQ(a.speakers, 2u);

  // Persons per person: every face track belongs to one of the two people.
  std::map<int, std::set<std::uint64_t>> persons;
  for (const auto& t : a.faces.tracks)
    if (!t.path.empty() || !t.observations.empty()) persons[person_of(t, p)].insert(t.person_id);
  std::printf("persons: astronaut %zu, Grace Hopper %zu, from %zu tracks\n", persons[pod::kAstronaut].size(),
              persons[pod::kHopper].size(), a.faces.tracks.size());
  EXPECT_EQ(persons[pod::kAstronaut].size(), 1u);
  EXPECT_EQ(persons[pod::kHopper].size(), 1u);
  EXPECT_TRUE(persons[-1].empty()) << "a face where nobody is";
  EXPECT_NE(persons[pod::kAstronaut], persons[pod::kHopper]);

  // The speaker camera of a 9:16 clip of the whole talk.
  const auto paths = faces::build_follow_paths(a.faces.tracks, 0, p.duration_ms, a.cuts,
                                               faces::gap_tolerance_ms(a.faces.sample_fps));
  const auto timeline = pipeline::active_speaker::speaker_timeline({{0, p.duration_ms}}, a.faces, a.speaker);
  ASSERT_FALSE(timeline.empty());
  const auto keys = pipeline::plan::follow::follow_speaker(paths, timeline, 0, p.duration_ms, 9.0 / 16.0,
                                                           pod::kWidth, pod::kHeight);
  ASSERT_FALSE(keys.empty());
  const auto f = measure(p, keys);

  std::printf("speaker framed in the wide shots: %.1f%% of %.1f speech-seconds (astronaut %.1f of %.1f s, "
              "Grace Hopper %.1f of %.1f s); timeline of %zu entries\n",
              f.share() * 100, double(f.speech_ms[0] + f.speech_ms[1]) / 1000, double(f.framed_ms[0]) / 1000,
              double(f.speech_ms[0]) / 1000, double(f.framed_ms[1]) / 1000, double(f.speech_ms[1]) / 1000,
              timeline.size());
  std::printf("switches inside wide shots: %zu;", f.switches.size());
  for (auto t : f.switches) std::printf(" %.2f", double(t) / 1000);
  std::printf("\nchanges of speaker in wide shots (start s: ms until framed):");
  for (const auto& turn : f.turns)
    std::printf(" %.2f:%s", double(turn.start_ms) / 1000,
                turn.delay_ms ? std::to_string(*turn.delay_ms).c_str() : "never");
  std::printf("\n");

  // Split, as the render plans it: in the wide shots each window is given one
  // of the two people and holds that one through every wide shot; a close-up
  // fills the frame with its one person, centred, instead of showing that
  // face in both windows.
  const double out_w = 1080, out_h = 1920;
  const auto split = pipeline::plan::follow::follow_layout_shots(
      pipeline::plan::layout_windows(pipeline::plan::LayoutMode::Split, out_w, out_h, pod::kWidth, pod::kHeight), out_w,
      out_h, pod::kWidth, pod::kHeight, 0, p.duration_ms, paths, timeline);
  const auto planned_at = [&](std::int64_t t) {
    return std::find_if(split.begin(), split.end(), [&](const auto& s) { return s.start_ms <= t && t < s.end_ms; });
  };
  std::set<int> shown[2];
  for (const auto& shot : p.shots) {
    // Clear of the cut, which the analysis places within 40 ms.
    for (std::int64_t t = shot.start_ms + 100; t < shot.end_ms - 100; t += 100) {
      const auto planned = planned_at(t);
      ASSERT_NE(planned, split.end()) << t;
      const auto& windows = planned->windows;
      if (shot.shows != pod::kWide) {
        ASSERT_EQ(windows.size(), 1u) << "the close-up at " << shot.start_ms << " ms, at " << t;
        EXPECT_EQ(windows[0].frame, (domain::plan::NormRect{0, 0, 1, 1}));
        EXPECT_NEAR(pipeline::render::view::view_at(windows[0].src, windows[0].keys, double(t)).cx,
                    p.close[shot.shows].cx, 0.02)
            << "the close-up at " << shot.start_ms << " ms, at " << t;
        continue;
      }
      ASSERT_EQ(windows.size(), 2u) << "the wide shot at " << shot.start_ms << " ms, at " << t;
      for (std::size_t w = 0; w < 2; ++w) {
        const double aspect = windows[w].frame.w * out_w / (windows[w].frame.h * out_h);
        shown[w].insert(framed_in_wide(
            pipeline::render::view::view_at(windows[w].src, windows[w].keys, double(t)).cx, p, aspect));
      }
    }
  }
  EXPECT_EQ(shown[0], std::set<int>{pod::kAstronaut}) << "the larger-or-first window: who talks most";
  EXPECT_EQ(shown[1], std::set<int>{pod::kHopper});

  // Steady: never two switches within 2 s of each other inside a shot.
  for (std::size_t i = 1; i < f.switches.size(); ++i) {
    if (p.shot_at(f.switches[i]).start_ms == p.shot_at(f.switches[i - 1]).start_ms)
      EXPECT_GE(f.switches[i] - f.switches[i - 1], 2000) << "at " << f.switches[i];
  }
  // A turn that lasts is framed within 1 s of its first word.
  for (const auto& turn : f.turns) {
    if (!turn.lasts) continue;
    ASSERT_TRUE(turn.delay_ms) << "the turn at " << turn.start_ms << " ms is never framed";
    EXPECT_LE(*turn.delay_ms, 1000) << "the turn at " << turn.start_ms << " ms";
  }
  // The one who speaks is framed, not the one seen longest (the astronaut,
  // who has about two thirds of the speech).
  EXPECT_GE(f.share(), 0.9);
  EXPECT_GE(f.framed_ms[pod::kHopper], f.speech_ms[pod::kHopper] * 8 / 10);
}

}  // namespace
