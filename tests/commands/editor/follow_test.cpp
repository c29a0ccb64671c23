// The follow commands through the dispatcher: their answers over stored
// analyses, and the arguments they refuse before reading anything.
#include <gtest/gtest.h>

#include "config/artifacts.hpp"
#include "editor_support.hpp"
#include "pipeline/active_speaker/records.hpp"
#include "pipeline/faces/model.hpp"
#include "pipeline/stored_record.hpp"

namespace {

using nlohmann::json;
namespace faces = pipeline::faces;

// Two persons seen from 0 to 6 s, person 1 on the left, person 2 on the right.
faces::FaceTrack track(std::uint64_t id, std::uint64_t person, float cx, std::int64_t from = 0) {
  faces::FaceTrack t;
  t.id = id;
  t.person_id = person;
  // Samples lie 125 ms apart with both ends included, so from 0 there are 49 and from 1000 there
  // are 41. The box starts 0.05 left of cx and is 0.1 wide, which puts its centre on cx, the value
  // the tests look for in the view.
  for (std::int64_t ms = from; ms <= 6000; ms += 125) t.path.push_back({ms, {cx - 0.05f, 0.4f, 0.1f, 0.15f}});
  return t;
}

class FollowCommands : public test_support::CommandTest {
 protected:
  void store_faces(const std::string& video) {
    faces::FaceAnalysis a;
    a.video_id = video;
    a.model = std::string(faces::kModelText);
    // Person 1 starts one second late. That makes person 2 both the earliest (0 against 1000 ms)
    // and the longest seen (6000 against 5000 ms), and the expected ids below depend on it.
    a.tracks = {track(1, 1, 0.25f, 1000), track(2, 2, 0.75f)};
    // A failed ASSERT leaves only this helper; the calling test goes on without a stored analysis.
    ASSERT_TRUE(pipeline::stored_record::write(faces::faces_path(video), a));
  }
  // Here the range is an object with named ends, while preset_args gives it as a two-element
  // array, so between them the tests cover both accepted forms.
  json follow_args(json target) {
    return {{"videoId", "v1"}, {"range", {{"start_ms", 0}, {"end_ms", 6000}}}, {"aspectPx", 0.5625},
            {"dims", {1920, 1080}}, {"target", std::move(target)}};
  }
  // The two frames are the upper and lower half at full width, one written as an object and one as
  // an array. Intents pair with frames by position, so a third intent has no frame to fill.
  json preset_args(json intents) {
    return {{"videoId", "v1"},
            {"range", {0, 6000}},
            {"frames", json::parse(R"([{"x":0,"y":0,"w":1,"h":0.5},[0,0.5,1,0.5]])")},
            {"intents", std::move(intents)},
            {"out", {1080, 1920}},
            {"dims", {1920, 1080}}};
  }
};

// A missing analysis is a normal state and gives an empty plan, not an error. The bodies are
// compared as text, which also fixes the order of the keys.
TEST_F(FollowCommands, WithoutFacesNothingIsFollowed) {
  EXPECT_EQ(call("plan_follow", follow_args({{"kind", "speaker"}})).body, R"({"person_id":null,"keys":[]})");
  EXPECT_EQ(call("plan_follow", follow_args({{"kind", "fresh"}, {"taken", json::array()}})).body,
            R"({"person_id":null,"keys":[]})");
  EXPECT_EQ(call("plan_preset_follows", preset_args({"subject", "speaker"})).body, "[]");
}

TEST_F(FollowCommands, TargetsAndPresets) {
  store_faces("v1");
  // A person target in either form; the keys frame that person.
  for (const json& target : {json{{"kind", "person"}, {"person_id", 2}}, json::array({"person", 2})}) {
    const auto answer = ok("plan_follow", follow_args(target));
    EXPECT_EQ(answer["person_id"], 2);
    ASSERT_FALSE(answer["keys"].empty());
    EXPECT_NEAR(answer["keys"][0]["view"]["cx"].get<double>(), 0.75, 1e-6);
    EXPECT_EQ(answer["keys"][0]["ease"], "linear");
  }
  // Fresh: the earliest-appearing person not taken, then again the earliest once all are taken.
  EXPECT_EQ(ok("plan_follow", follow_args({{"kind", "fresh"}, {"taken", json::array()}}))["person_id"], 2);
  // With person 2 taken, person 1 is chosen although it appears only at 1000 ms.
  EXPECT_EQ(ok("plan_follow", follow_args(json::array({"fresh", {2}})))["person_id"], 1);
  EXPECT_EQ(ok("plan_follow", follow_args(json::array({"fresh", {1, 2}})))["person_id"], 2);
  // Without an active-speaker analysis the speaker is the person seen longest.
  const auto speaker = ok("plan_follow", follow_args(json::array({"speaker"})));
  // A speaker target names no person even when it has keys; the centre at 0.75 is what shows that
  // person 2 was followed.
  EXPECT_EQ(speaker["person_id"], nullptr);
  EXPECT_NEAR(speaker["keys"][0]["view"]["cx"].get<double>(), 0.75, 1e-6);

  // Subjects first (the earlier-seen person in the first window), then the speaker window;
  // a capitalised intent is fixed and extra intents are ignored.
  // Both persons are seen all along: one shot.
  const auto shots = ok("plan_preset_follows", preset_args({"subject", "subject"}));
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0]["start_ms"], 0);
  EXPECT_EQ(shots[0]["end_ms"], 6000);
  EXPECT_EQ(shots[0]["whole_frame"], false);
  const auto follows = shots[0]["follows"];
  ASSERT_EQ(follows.size(), 2u);
  EXPECT_EQ(follows[0]["index"], 0);
  // The first subject gets person 2, seen from 0 ms, and the second gets person 1, so two subjects
  // don't share a person.
  EXPECT_EQ(follows[0]["person_id"], 2);
  EXPECT_EQ(follows[1]["person_id"], 1);
  const auto mixed = ok("plan_preset_follows", preset_args({"Subject", "speaker", "subject"}))[0]["follows"];
  ASSERT_EQ(mixed.size(), 1u);
  // The index is the position of the intent, not of the entry in follows: "Subject" at 0 gives no
  // entry, "speaker" at 1 does, and "subject" at 2 has no frame.
  EXPECT_EQ(mixed[0]["index"], 1);
  EXPECT_EQ(mixed[0]["person_id"], nullptr);
  EXPECT_EQ(ok("plan_preset_follows", preset_args({"subject"}))[0]["follows"].size(), 1u);
}

// An absent speaker analysis falls back to the longest-seen person, but one that is present and
// can't be parsed must fail the call. The faces are stored first so that their absence can't end
// the plan early.
TEST_F(FollowCommands, UnreadableAnalysisFailsTheCall) {
  store_faces("v1");
  const auto path = pipeline::active_speaker::analysis_path("v1");
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the lone brace is on disk
  // before the command reads it.
  std::ofstream(path) << "{";
  EXPECT_FALSE(call("plan_follow", follow_args(json::array({"speaker"}))).status == 200);
  std::filesystem::remove(path);
}

TEST_F(FollowCommands, BadArgumentsAreRefusedBeforeReading) {
  struct Case {
    const char* key;
    json value;
    const char* message;
  };
  const Case cases[] = {
      {"videoId", "../v1", "expected a video id"},
      {"videoId", "a/b", "expected a video id"},
      {"videoId", "", "expected a video id"},
      {"aspectPx", 0, "expected a finite number above 0"},
      {"aspectPx", -1.5, "expected a finite number above 0"},
      {"aspectPx", "wide", "invalid type"},
      {"dims", {1920}, "invalid length 1"},
      {"dims", {1920, 0}, "expected a finite number above 0"},
      {"dims", {1920, 1080, 3}, "invalid length 3"},
      {"range", {0}, "invalid length 1"},
      {"target", {{"kind", "Speaker"}}, "unknown variant `Speaker`"},
      {"target", {{"kind", "person"}}, "missing field `person_id`"},
      {"target", json::array(), "missing field `kind`"},
      {"target", {{"kind", 1}}, "invalid type: integer `1`, expected variant identifier"},
  };
  // Each case starts from valid arguments and replaces one key, so the refusal can only come from
  // that key. No faces are stored here, and valid arguments would still be answered with 200, as
  // the first test shows.
  for (const auto& c : cases) {
    auto args = follow_args({{"kind", "speaker"}});
    args[c.key] = c.value;
    const auto answer = call("plan_follow", args);
    EXPECT_NE(answer.status, 200) << c.key << " " << c.value;
    EXPECT_NE(answer.body.find(c.message), std::string::npos) << c.key << " " << c.value << " -> " << answer.body;
    // The answer must also name the offending key and the command, not just the reason.
    EXPECT_NE(answer.body.find("invalid args `" + std::string(c.key) + "` for command `plan_follow`"),
              std::string::npos)
        << answer.body;
  }
  auto args = preset_args({"subject"});
  args["out"] = {1080, -1920};
  EXPECT_NE(call("plan_preset_follows", args).body.find("invalid args `out`"), std::string::npos);
  args = preset_args({"subject"});
  args["frames"] = json::array({3});
  EXPECT_NE(call("plan_preset_follows", args).body.find("expected struct NormRect"), std::string::npos);
}

}  // namespace
