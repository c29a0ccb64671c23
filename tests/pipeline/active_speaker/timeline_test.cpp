// The speaker timeline: who opens it, when it switches, and the command's
// reading of the stored analyses.
#include <gtest/gtest.h>

#include <algorithm>

#include "main/commands.hpp"
#include "pipeline/active_speaker/timeline.hpp"
#include "pipeline/stored_record.hpp"
#include "support/analysis_fixture.hpp"
#include "support/wav_fixture.hpp"

namespace pipeline::active_speaker {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in the namespace of the
// entry type. Failed comparisons then show pairs such as {1000, 2}.
void PrintTo(const SpeakerTimelineEntry& e, std::ostream* os) { *os << "{" << e.start_ms << ", " << e.person_id << "}"; }
}  // namespace pipeline::active_speaker

namespace {

namespace as = pipeline::active_speaker;
namespace faces = pipeline::faces;
using Entries = std::vector<as::SpeakerTimelineEntry>;

// The path gets just two points, whose times bound the visible span; observations stay empty
// unless a test adds them.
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

// The first value is ten times the person id, so a timeline that reported it in place of the
// person would not match the expected entries.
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
  // Measured by its observations, person 5 would fill the whole window 1000-2000 and beat the 100
  // ms of person 6. The path 0-100 lies outside the window, so person 6 opens.
  seen.observations = {{0, {}, 1}, {5000, {}, 1}};
  EXPECT_EQ(as::speaker_timeline({{1000, 2000}}, face_analysis({seen, track(2, 6, 1500, 1600)}), std::nullopt),
            (Entries{{1000, 6}}));
  // Observations measure a track without a path.
  faces::FaceTrack observed;
  observed.person_id = 7;
  // The times are out of order, so the visible span has to come from the smallest and the largest,
  // 1000 to 3000. Last minus first would give -2000 ms and no entry.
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

using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Scores every 40 ms over the first 10 s, as the stage stores them: `value`
// while the face speaks (inside the spans), 0.1 elsewhere.
std::vector<as::SpeakerScore> says(const Spans& spans, float value = 0.9f) {
  std::vector<as::SpeakerScore> out;
  for (std::int64_t t = 0; t < 10000; t += 40) {
    // Spans are half-open, so a score exactly at the end is 0.1. A span of 1000-2000 is high from
    // 1000 to 1960, and two spans that meet at 2000 share no score.
    const bool inside = std::any_of(spans.begin(), spans.end(), [&](auto& s) { return t >= s.first && t < s.second; });
    out.push_back({t, inside ? value : 0.1f});
  }
  return out;
}

// Each step's score pair: `before` 100 ms before it, `after` 100 ms after.
std::vector<as::SpeakerScore> straddling(std::int64_t from, std::int64_t to, float before, float after) {
  std::vector<as::SpeakerScore> out;
  // Steps are 250 ms apart, so from 1000 the scores fall at 900, 1100, 1150, 1350 and so on, in
  // rising order. For the step at 1250 the nearest two, 1150 and 1350, are both 100 ms away, which
  // leaves the choice to the tie rule.
  for (std::int64_t t = from; t < to; t += 250) out.insert(out.end(), {{t - 100, before}, {t + 100, after}});
  return out;
}

TEST(SpeakerTimeline, SwitchesToTheConfidentSpeaker) {
  // Inside the window person 1 is visible for 2000 ms and person 2 for 500 ms, so each case opens
  // with {1000, 1}. A voice already present at 1000 adds a second entry with the same time; it
  // does not replace the opener.
  const auto f = face_analysis({track(1, 1, 0, 4000), track(2, 2, 0, 1500)});
  const std::vector<as::Window> w{{1000, 3000}};
  // With scores at 1100 and 1900, the steps from 1000 to 2250 all find a high score within 400 ms:
  // one unbroken voice whose scores lie 800 ms apart. At 1099 and 1901, step 1500 finds none, and
  // the voice splits into two runs that rest on a single score each, so neither lasts.
  const struct {
    const char* name;
    std::vector<as::SpeakerTrack> tracks;
    Entries expected;
  } cases[] = {
      {"a voice from the first step", {speaking(2, says({{1000, 2000}}))}, {{1000, 1}, {1000, 2}}},
      {"0.55 never switches", {speaking(2, says({{0, 10000}}, 0.55f))}, {{1000, 1}}},
      // Step 1500 lies 400 ms from both scores, 401 ms in the second case.
      {"a score 400 ms from a step counts", {speaking(2, {{1100, 0.9f}, {1900, 0.9f}})}, {{1000, 1}, {1000, 2}}},
      {"401 ms away it does not", {speaking(2, {{1099, 0.9f}, {1901, 0.9f}})}, {{1000, 1}}},
      {"equal distance: the earlier score decides", {speaking(2, straddling(1000, 3000, 0.9f, 0.1f))},
       {{1000, 1}, {1000, 2}}},
      {"equal distance: not the later one", {speaking(2, straddling(1000, 3000, 0.1f, 0.9f))}, {{1000, 1}}},
      {"the best speaker is the current person", {speaking(1, says({{0, 10000}}))}, {{1000, 1}}},
      {"equal best values: the first track",
       {speaking(3, says({{2000, 3000}}, 0.8f)), speaking(2, says({{2000, 3000}}, 0.8f))}, {{1000, 1}, {2000, 3}}},
      {"the louder of two voices", {speaking(3, says({{2000, 3000}}, 0.7f)), speaking(2, says({{2000, 3000}}, 0.8f))},
       {{1000, 1}, {2000, 2}}},
      {"no switch back when nobody speaks", {speaking(2, says({{1000, 1800}})), speaking(1, says({}))},
       {{1000, 1}, {1000, 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(as::speaker_timeline(w, f, speakers(c.tracks)), c.expected) << c.name;
}

// The camera moves for a voice that lasts, cuts to where it began, and never
// twice within 2 s; window 0-10 s, person 1 visible longest.
TEST(SpeakerTimeline, SwitchesOnlyForAVoiceThatLasts) {
  const auto f = face_analysis({track(1, 1, 0, 10000), track(2, 2, 0, 2000), track(3, 3, 0, 1000)});
  // In the exchange of one-second turns, person 2 is shown from 0, so the turn of person 1 at 1000
  // falls inside the 2 s hold. At 2000 person 2 speaks again and is already shown, so the next
  // change comes at 3000; hence the 3 s rhythm. In the sparse case step 2000 already lies within
  // 400 ms of the score at 2300, yet the switch is dated 2250, the step nearest to that score.
  const struct {
    const char* name;
    std::vector<as::SpeakerTrack> tracks;
    Entries expected;
  } cases[] = {
      {"a 0.4 s voice moves nothing", {speaking(2, says({{2000, 2400}}))}, {{0, 1}}},
      {"nor do two of them 0.6 s apart", {speaking(2, says({{2000, 2400}, {3000, 3400}}))}, {{0, 1}}},
      {"a voice of 0.8 s does, from where it began", {speaking(2, says({{2000, 2800}}))}, {{0, 1}, {2000, 2}}},
      {"sparse scores: from the step nearest the first", {speaking(2, {{2300, 0.9f}, {2700, 0.9f}, {3100, 0.9f}})},
       {{0, 1}, {2250, 2}}},
      // The steps see 1760-2240 of this word (480 ms), its scores 1520-2320.
      {"a word of 0.84 s that the steps catch for less than 0.5 s",
       {speaking(2, says({{1490, 2330}, {2900, 6000}}))}, {{0, 1}, {1500, 2}}},
      {"a voice under the speaker's counts from when it is the louder",
       {speaking(2, says({{1000, 5000}})), speaking(3, says({{4000, 8000}}, 0.7f))}, {{0, 1}, {1000, 2}, {5000, 3}}},
      {"an interjection inside a turn keeps the speaker",
       {speaking(2, says({{1000, 4000}, {4400, 9000}})), speaking(1, says({{4000, 4400}}))}, {{0, 1}, {1000, 2}}},
      {"a turn and the answer 3 s later: two switches",
       {speaking(2, says({{1000, 4000}})), speaking(1, says({{4000, 8000}}))}, {{0, 1}, {1000, 2}, {4000, 1}}},
      {"an answer within 2 s waits for the hold",
       {speaking(2, says({{1000, 2000}})), speaking(1, says({{2000, 8000}}))}, {{0, 1}, {1000, 2}, {3000, 1}}},
      {"speakers every second: a switch every 3 s at most",
       {speaking(2, says({{0, 1000}, {2000, 3000}, {4000, 5000}, {6000, 7000}, {8000, 9000}})),
        speaking(1, says({{1000, 2000}, {3000, 4000}, {5000, 6000}, {7000, 8000}, {9000, 10000}}))},
       {{0, 1}, {0, 2}, {3000, 1}, {6000, 2}, {9000, 1}}},
      {"a louder third voice of 0.5 s within a turn is passed over",
       {speaking(2, says({{1000, 6000}})), speaking(3, says({{3000, 3500}}, 0.95f))}, {{0, 1}, {1000, 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(as::speaker_timeline({{0, 10000}}, f, speakers(c.tracks)), c.expected) << c.name;
}

TEST(SpeakerTimeline, CurrentPersonCarriesAcrossWindows) {
  // Person 2 is out of view after 500 ms, so the switches expected at 1000 and 5000 follow the
  // scores, not who is visible at that moment.
  const auto f = face_analysis({track(1, 1, 0, 10000), track(2, 2, 0, 500)});
  const auto s = speakers({speaking(2, says({{1000, 2000}, {5000, 6000}}))});
  // Person 2 is still current when the second window starts, so 5000 brings neither a new opener
  // nor a repeated entry.
  EXPECT_EQ(as::speaker_timeline({{1000, 2000}, {5000, 6000}}, f, s), (Entries{{1000, 1}, {1000, 2}}));
  // Both people are visible for all of 0-500, and a tie would go to the larger id, 2. That person
  // 1 opens shows the choice does not rest on the first window alone.
  EXPECT_EQ(as::speaker_timeline({{0, 500}, {5000, 6000}}, f, s), (Entries{{0, 1}, {5000, 2}}));
  // A voice is not taken as lasting across two windows it only touches.
  EXPECT_EQ(as::speaker_timeline({{1500, 1750}, {5000, 5300}}, f, speakers({speaking(2, says({{1000, 5300}}))})),
            (Entries{{1500, 1}}));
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
  // The scores are high from 200 to 1960. Step 0 reads the 0.1 stored at 0, and step 250 is the
  // first to read a high score, at 240, so person 2 starts at 250.
  ASSERT_TRUE(as::write_analysis(id, {speaking(2, says({{200, 2000}}))}, {{0, 5000}}));
  EXPECT_EQ(call(0, 5000).value(), (Entries{{0, 1}, {250, 2}}));
  EXPECT_EQ(call(5000, 0).value(), Entries{});

  // The bridge command answers the same entries as JSON.
  app::Registry registry;
  start::commands::register_all(registry);
  app::App app;
  const auto reply = registry.commands.at("get_speaker_timeline")
                         .body(app, {"get_speaker_timeline", {{"videoId", id}, {"startMs", 0}, {"endMs", 5000}}});
  EXPECT_TRUE(reply.ok);
  // The body is compared as text, so the order of the fields counts as well as their values.
  EXPECT_EQ(reply.body, R"([{"start_ms":0,"person_id":1},{"start_ms":250,"person_id":2}])");

  // An unclosed object cannot be parsed. An absent file merely counts as no analysis, but one that
  // is present and unreadable has to come back as a Json error.
  test_support::write_file(as::analysis_path(id), "{");
  auto broken = call(0, 5000);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, error::ErrorKind::Json);
}

}  // namespace
