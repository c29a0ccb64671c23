// The speaker timeline: who opens it, when it switches, and the command's
// reading of the stored analyses.
#include <gtest/gtest.h>

#include "lib/commands.hpp"
#include "pipeline/active_speaker/timeline.hpp"
#include "pipeline/stored_record.hpp"
#include "support/analysis_fixture.hpp"
#include "support/wav_fixture.hpp"

namespace pipeline::active_speaker {
void PrintTo(const SpeakerTimelineEntry& e, std::ostream* os) { *os << "{" << e.start_ms << ", " << e.person_id << "}"; }
}  // namespace pipeline::active_speaker

namespace {

namespace as = pipeline::active_speaker;
namespace faces = pipeline::faces;
using Entries = std::vector<as::SpeakerTimelineEntry>;

faces::FaceTrack track(std::uint64_t id, std::uint64_t person, std::int64_t from, std::int64_t to) {
  faces::FaceTrack t;
  t.id = id;
  t.person_id = person;
  t.path = {{from, {}}, {to, {}}};
  return t;
}

faces::FaceAnalysis face_analysis(std::vector<faces::FaceTrack> tracks) {
  faces::FaceAnalysis a;
  a.tracks = std::move(tracks);
  return a;
}

as::SpeakerTrack speaking(std::uint64_t person, std::vector<as::SpeakerScore> scores) {
  return {person * 10, person, std::move(scores), 0.0f};
}

as::SpeakerAnalysis speakers(std::vector<as::SpeakerTrack> tracks) {
  return {"v", "LR-ASD", 25.0f, std::move(tracks), {}};
}

TEST(SpeakerTimeline, OpensWithTheLongestVisiblePerson) {
  const auto f = face_analysis({track(1, 1, 0, 4000), track(2, 2, 0, 3000), track(3, 2, 3000, 3500)});
  // Person 1 is seen 4 s; person 2 3 s + 0.5 s.
  EXPECT_EQ(as::speaker_timeline({{0, 5000}}, f, std::nullopt), (Entries{{0, 1}}));
  // Equal times: the larger person id.
  EXPECT_EQ(as::speaker_timeline({{0, 5000}}, face_analysis({track(1, 4, 0, 1000), track(2, 9, 2000, 3000)}), std::nullopt),
            (Entries{{0, 9}}));
  // A path wins over observations that reach further.
  auto seen = track(1, 5, 0, 100);
  seen.observations = {{0, {}, 1}, {5000, {}, 1}};
  EXPECT_EQ(as::speaker_timeline({{1000, 2000}}, face_analysis({seen, track(2, 6, 1500, 1600)}), std::nullopt),
            (Entries{{1000, 6}}));
  // Observations measure a track without a path.
  faces::FaceTrack observed;
  observed.person_id = 7;
  observed.observations = {{3000, {}, 1}, {1000, {}, 1}};
  EXPECT_EQ(as::speaker_timeline({{0, 5000}}, face_analysis({observed}), std::nullopt), (Entries{{0, 7}}));
  // Nothing visible: no overlap, single instants, a window that runs backwards.
  EXPECT_EQ(as::speaker_timeline({{5000, 6000}}, f, std::nullopt), Entries{});
  EXPECT_EQ(as::speaker_timeline({{0, 5000}}, face_analysis({track(1, 1, 100, 100)}), std::nullopt), Entries{});
  EXPECT_EQ(as::speaker_timeline({{2000, 1000}}, f, std::nullopt), Entries{});
  // No speaker tracks, or tracks without scores: one entry.
  EXPECT_EQ(as::speaker_timeline({{0, 5000}}, f, speakers({})), (Entries{{0, 1}}));
  EXPECT_EQ(as::speaker_timeline({{0, 5000}}, f, speakers({speaking(2, {})})), (Entries{{0, 1}}));
}

TEST(SpeakerTimeline, SwitchesToTheConfidentSpeaker) {
  const auto f = face_analysis({track(1, 1, 0, 4000), track(2, 2, 0, 1500)});
  const std::vector<as::Window> w{{1000, 2000}};
  const struct {
    const char* name;
    std::vector<as::SpeakerTrack> tracks;
    Entries expected;
  } cases[] = {
      {"switch at the first step", {speaking(2, {{1000, 0.9f}})}, {{1000, 1}, {1000, 2}}},
      {"0.55 never switches", {speaking(2, {{1000, 0.55f}})}, {{1000, 1}}},
      {"400 ms away counts", {speaking(2, {{1650, 0.9f}})}, {{1000, 1}, {1250, 2}}},
      {"401 ms away does not", {speaking(2, {{2151, 0.9f}})}, {{1000, 1}}},
      {"the nearer score decides", {speaking(2, {{1000, 0.1f}, {1650, 0.9f}, {1850, 0.1f}})}, {{1000, 1}, {1500, 2}}},
      {"equal distance: the earlier score", {speaking(2, {{1000, 0.1f}, {1650, 0.1f}, {1850, 0.9f}})}, {{1000, 1}}},
      {"the best speaker is the current person", {speaking(1, {{1000, 0.9f}})}, {{1000, 1}}},
      {"equal best values: the first track", {speaking(3, {{1500, 0.8f}}), speaking(2, {{1500, 0.8f}})}, {{1000, 1}, {1250, 3}}},
      {"no switch back without a speaker", {speaking(2, {{1000, 0.9f}}), speaking(1, {{1250, 0.2f}})}, {{1000, 1}, {1000, 2}}},
      {"switches back when the first speaks", {speaking(2, {{1000, 0.9f}}), speaking(1, {{1750, 0.7f}})},
       {{1000, 1}, {1000, 2}, {1500, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(as::speaker_timeline(w, f, speakers(c.tracks)), c.expected) << c.name;
}

TEST(SpeakerTimeline, CurrentPersonCarriesAcrossWindows) {
  const auto f = face_analysis({track(1, 1, 0, 10000), track(2, 2, 0, 500)});
  const auto s = speakers({speaking(2, {{1000, 0.9f}, {5000, 0.9f}})});
  EXPECT_EQ(as::speaker_timeline({{1000, 1100}, {5000, 5100}}, f, s), (Entries{{1000, 1}, {1000, 2}}));
  EXPECT_EQ(as::speaker_timeline({{0, 100}, {5000, 5100}}, f, s), (Entries{{0, 1}, {5000, 2}}));
}

TEST(SpeakerTimeline, CommandReadsTheStoredAnalyses) {
  analysis_fixture::work_dir();
  const std::string id = analysis_fixture::fresh_video_id();
  auto call = [&](std::int64_t start, std::int64_t end) { return as::get_speaker_timeline(id, start, end); };
  EXPECT_EQ(call(0, 5000).value(), Entries{});  // no faces.json
  auto f = face_analysis({track(1, 1, 0, 4000), track(2, 2, 0, 3000)});
  f.video_id = id;
  ASSERT_TRUE(pipeline::stored_record::write(faces::faces_path(id), f));
  EXPECT_EQ(call(0, 5000).value(), (Entries{{0, 1}}));  // no active_speaker.json
  ASSERT_TRUE(as::write_analysis(id, {speaking(2, {{650, 0.8f}})}, {{0, 5000}}));
  EXPECT_EQ(call(0, 5000).value(), (Entries{{0, 1}, {250, 2}}));
  EXPECT_EQ(call(5000, 0).value(), Entries{});

  // The bridge command answers the same entries as JSON.
  lib::Registry registry;
  lib::commands::register_all(registry);
  lib::App app;
  const auto reply = registry.commands.at("get_speaker_timeline")
                         .body(app, {"get_speaker_timeline", {{"videoId", id}, {"startMs", 0}, {"endMs", 5000}}});
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.body, R"([{"start_ms":0,"person_id":1},{"start_ms":250,"person_id":2}])");

  test_support::write_file(as::analysis_path(id), "{");
  auto broken = call(0, 5000);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, error::ErrorKind::Json);
}

}  // namespace
