/*
 * Checks the commands that read and change videos, jobs, clips, plans and drafts, by calling them
 * through the bridge against a small seeded database. One fixture inserts the same rows before
 * each test, with fixed creation times so that the newest-first order is known. Tests that need
 * damaged or unusual stored values write them with `exec`, past the commands' own checks. Three
 * kinds of answer are told apart throughout: null or an empty list for what is merely absent, a
 * translated message for a refusal, and status 400 for arguments of the wrong shape.
 */
#include <gtest/gtest.h>

#include "command_support.hpp"
#include "support/temp_db.hpp"

namespace {

using nlohmann::json;
using test_support::CommandTest;
using test_support::expected_message;

// Two Get Clips videos (v2 newer), a transcription-only video, jobs and clips.
class VideoCommands : public CommandTest {
 protected:
  // The base set-up runs first because `exec` needs its database. The pipeline config is spliced
  // into the SQL between single quotes, so its JSON must not contain one. Job `j3` is an hour
  // newer than `j2` on the same video, and `t1` is the newest job of all; the ordering tests rest
  // on both.
  void SetUp() override {
    CommandTest::SetUp();
    const std::string config = std::string("'") + test_support::kPipelineConfigJson + "'";
    exec(R"sql(
      INSERT INTO video (id, title, source_type, source_path, created_at) VALUES
        ('v1', 'First', 'file', '/m/1.mp4', '2024-01-01 10:00:00'),
        ('v2', 'Second', 'file', '/m/2.mp4', '2024-01-02 10:00:00'),
        ('v3', 'Talk', 'file', '/m/3.mp4', '2024-01-03 10:00:00');
      INSERT INTO job (id, video_id, kind, pipeline_config, status, created_at) VALUES
        ('j1', 'v1', 'get-clips', )sql" + config + R"sql(, 'completed', '2024-01-01 10:00:00'),
        ('j2', 'v2', 'get-clips', )sql" + config + R"sql(, 'failed', '2024-01-02 10:00:00'),
        ('j3', 'v2', 'rerun-get-clips', )sql" + config + R"sql(, 'paused', '2024-01-02 11:00:00');
      INSERT INTO job (id, video_id, kind, status, created_at) VALUES
        ('t1', 'v3', 'transcribe', 'completed', '2024-01-03 10:00:00');
      INSERT INTO clip (id, video_id, job_id, title, description, score, segments) VALUES
        ('c1', 'v1', 'j1', 'Hook', '', 0.9, '[{"start_ms":0,"end_ms":1000}]'),
        ('c2', 'v2', 'j2', 'Other', '', 0.5, '[]'),
        ('c3', 'v2', 'j3', 'Third', '', NULL, '[]');
    )sql");
  }
};

TEST_F(VideoCommands, DetailsListGetClipsRunsNewestFirstWithTheirClips) {
  const auto v2 = ok("get_video_details", {{"videoId", "v2"}});
  EXPECT_EQ(v2["video"]["id"], "v2");
  // A rerun counts as a Get Clips run too, so `v2` has two, each carrying only its own clips.
  ASSERT_EQ(v2["jobs"].size(), 2u);
  EXPECT_EQ(v2["jobs"][0]["job"]["id"], "j3");
  EXPECT_EQ(v2["jobs"][0]["clips"][0]["id"], "c3");
  EXPECT_EQ(v2["jobs"][1]["job"]["id"], "j2");
  // The transcription job of `v3` is not a Get Clips run, so its list is empty although the video
  // exists.
  EXPECT_EQ(ok("get_video_details", {{"videoId", "v3"}})["jobs"], json::array());
  EXPECT_EQ(failure("get_video_details", {{"videoId", "nope"}}), expected_message(error::db({0, 0, true, "no rows"})));
}

TEST_F(VideoCommands, LibraryPagesCountsAndRows) {
  const auto page = ok("list_videos", {{"offset", 0}, {"limit", 10}});
  // Three videos are stored, but `v3` has only been transcribed and is not part of the library;
  // the count below leaves it out as well.
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["video"]["id"], "v2");
  // Adds up both runs of `v2`: `c2` from `j2` and `c3` from `j3`.
  EXPECT_EQ(page[0]["clip_count"], 2);
  EXPECT_EQ(page[0]["status"], "paused");  // the newest clip job's
  EXPECT_EQ(page[1]["video"]["id"], "v1");
  EXPECT_EQ(ok("list_videos", {{"offset", 1}, {"limit", 1}}).size(), 1u);
  // An offset past the end gives an empty page, not an error.
  EXPECT_EQ(ok("list_videos", {{"offset", 5}, {"limit", 10}}), json::array());
  EXPECT_EQ(ok("count_videos"), 2);
  EXPECT_EQ(ok("get_video", {{"videoId", "v3"}})["title"], "Talk");

  // Counts refuse negatives and fractions before anything is read.
  for (const auto& bad : {json{{"offset", -1}, {"limit", 10}}, json{{"offset", 0}, {"limit", 2.5}},
                          json{{"offset", 0}}, json{{"offset", "0"}, {"limit", 1}}}) {
    const auto answer = call("list_videos", bad);
    EXPECT_EQ(answer.status, 400) << bad;
    EXPECT_TRUE(answer.value.is_string()) << bad;
  }
  // An unknown video is the database's no-row failure.
  EXPECT_EQ(failure("get_video", {{"videoId", "nope"}}), expected_message(error::db({0, 0, true, "no rows"})));
}

TEST_F(VideoCommands, ActiveJobByScopeAndDiscard) {
  struct Case {
    json args;
    json job_id;
  };
  // Without a scope, or with null, the newest job of either kind wins, which is `t1` of 3 January.
  // The `clips` scope skips it and finds `j3`, paused on 2 January. A completed or paused job
  // therefore still counts as active.
  const Case cases[] = {
      {json::object(), "t1"},
      {{{"scope", nullptr}}, "t1"},
      {{{"scope", "clips"}}, "j3"},
      {{{"scope", "transcribe"}}, "t1"},
  };
  for (const auto& c : cases) {
    const auto job = ok("get_active_job", c.args);
    // The answer can be null, which has no `id` to look up; comparing it whole makes the case fail
    // with a readable message.
    EXPECT_EQ(job.is_object() ? job["id"] : job, c.job_id) << c.args;
  }
  // Scope names are matched by case, so `Clips` is a malformed argument.
  EXPECT_EQ(call("get_active_job", {{"scope", "Clips"}}).status, 400);

  EXPECT_EQ(ok("discard_job", {{"jobId", "j3"}}), nullptr);
  // With `j3` discarded the answer is `j1`, although `j2` is newer: `j2` failed, and a failed job
  // is not offered.
  EXPECT_EQ(ok("get_active_job", {{"scope", "clips"}})["id"], "j1");
  EXPECT_EQ(ok("discard_job", {{"jobId", "unknown"}}), nullptr);
  ok("discard_job", {{"jobId", "j1"}});
  ok("discard_job", {{"jobId", "t1"}});
  // `j2` is still stored here, but being failed it leaves the answer null. Discarding an unknown
  // job above was no error either.
  EXPECT_EQ(ok("get_active_job"), nullptr);
}

TEST_F(VideoCommands, StageTimingsCarryTheirLabels) {
  // The later stage is inserted first, so the expected order cannot come from insertion. The 1200
  // ms of `s1` also differ from the two seconds between its times, which shows that the stored
  // duration is what is returned.
  exec(R"sql(
    INSERT INTO stage_timing (id, job_id, stage, status, duration_ms, started_at, ended_at) VALUES
      ('s2', 'j1', 'mystery', 'failed', 5, '2024-01-01 10:02:00', '2024-01-01 10:02:01'),
      ('s1', 'j1', 'transcribe', 'completed', 1200, '2024-01-01 10:01:00', '2024-01-01 10:01:02');
  )sql");
  const auto rows = ok("get_stage_timings", {{"jobId", "j1"}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["stage"], "transcribe");
  EXPECT_EQ(rows[0]["duration_ms"], 1200);
  EXPECT_EQ(rows[1]["stage"], "mystery");
  EXPECT_EQ(rows[1]["label"], "mystery");  // an unknown stage is its own label
  EXPECT_EQ(ok("get_stage_timings", {{"jobId", "none"}}), json::array());
}

TEST_F(VideoCommands, ClipsAndPlans) {
  const auto clip = ok("get_clip", {{"clipId", "c1"}});
  EXPECT_EQ(clip["title"], "Hook");
  // Segments are stored as text but come back as parsed JSON.
  EXPECT_EQ(clip["segments"], json::parse(R"([{"start_ms":0,"end_ms":1000}])"));
  EXPECT_EQ(failure("get_clip", {{"clipId", "zz"}}), expected_message(error::not_found("Clip not found: zz")));

  // A readable plan comes back in its written form (unknown keys dropped); a
  // plan with values of the wrong kind, a damaged text or no plan read as null.
  exec(R"(UPDATE clip SET plan = '{"ratio":"9:16","segments":[],"color_fx":[],"texts":[],"music":[],"layout":"fit"}' WHERE id = 'c1';
          UPDATE clip SET plan = '{not json' WHERE id = 'c2';
          UPDATE clip SET plan = '{"ratio":"9:16","segments":[],"color_fx":null,"texts":[],"music":[]}' WHERE id = 'c3';)");
  // `layout` is dropped, while fields the stored text lacks are filled in: `caption` and `censor`
  // as null, `voice_volume` and `watermarks` as empty lists.
  EXPECT_EQ(ok("get_clip_plan", {{"clipId", "c1"}}),
            json::parse(R"({"ratio":"9:16","segments":[],"color_fx":[],"texts":[],"caption":null,"censor":null,)"
                        R"("music":[],"voice_volume":[],"watermarks":[]})"));
  // The clip `zz` does not exist, yet its plan reads as null, where `get_clip` answers with an
  // error.
  for (const auto* id : {"c2", "c3", "zz"}) EXPECT_EQ(ok("get_clip_plan", {{"clipId", id}}), nullptr) << id;
}

TEST_F(VideoCommands, DraftsAreStoredAsGivenAndRefusedWhenEmpty) {
  EXPECT_EQ(ok("get_clip_draft", {{"clipId", "c1"}}), nullptr);
  // False, 0, an empty string and an empty object are all valid drafts. A check for a truthy value
  // in place of null would refuse them.
  for (const auto& draft : {json(false), json(0), json(""), json::object(), json::parse(R"({"v":1,"t":[1,2]})")}) {
    const auto saved = ok("save_clip_draft", {{"clipId", "c1"}, {"draft", draft}});
    EXPECT_EQ(saved["clip_id"], "c1");
    EXPECT_EQ(saved["draft"], draft);
    EXPECT_EQ(ok("get_clip_draft", {{"clipId", "c1"}})["draft"], draft);
  }
  // Five saves for one clip leave one row, since each save replaces the draft before it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM clip_draft"), 1);
  // The stored text comes back as it is stored; a damaged one is reported, not hidden.
  exec(R"(UPDATE clip_draft SET draft = '{"z":1,  "a":[85.0]}' WHERE clip_id = 'c1';)");
  // Searched in the raw body because parsing would hide the point: the double space, `z` before
  // `a`, and `85.0` must arrive exactly as stored.
  EXPECT_NE(call("get_clip_draft", {{"clipId", "c1"}}).body.find(R"("draft":{"z":1,  "a":[85.0]},)"), std::string::npos);
  exec("UPDATE clip_draft SET draft = '{not json' WHERE clip_id = 'c1';");
  EXPECT_EQ(failure("get_clip_draft", {{"clipId", "c1"}}),
            expected_message(error::json("stored draft of clip c1 is not JSON")));

  struct Case {
    json args;
    error::AppError error;
  };
  // A null draft is refused, and so is a clip id made only of spaces, each with its own message.
  const Case refused[] = {
      {{{"clipId", "c2"}, {"draft", nullptr}}, error::invalid_input({"error.draft.required", {}})},
      {{{"clipId", "   "}, {"draft", json::object()}}, error::invalid_input({"error.draft.clipRequired", {}})},
  };
  for (const auto& c : refused) EXPECT_EQ(failure("save_clip_draft", c.args), expected_message(c.error)) << c.args;
  // A clip id that names no clip is refused by the database: the clip is gone,
  // which is not a fault to take to support.
  EXPECT_EQ(failure("save_clip_draft", {{"clipId", "ghost"}, {"draft", 1}}), expected_message(error::not_found("")));
  // Leaving the draft out altogether is a malformed call with status 400, unlike an explicit null.
  EXPECT_EQ(call("save_clip_draft", {{"clipId", "c2"}}).status, 400);
  // Still the single row of `c1`: no refused save left anything behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM clip_draft"), 1);

  EXPECT_EQ(ok("delete_clip_draft", {{"clipId", "c1"}}), nullptr);
  // Deleting a draft that is already gone succeeds, so a repeated request does no harm.
  EXPECT_EQ(ok("delete_clip_draft", {{"clipId", "c1"}}), nullptr);
  EXPECT_EQ(ok("get_clip_draft", {{"clipId", "c1"}}), nullptr);
}

}  // namespace

namespace {

// An id longer than a file name may be names nothing: the answer is the one
// for a missing thing, never a file error.
TEST_F(VideoCommands, AnIdLongerThanAFileNameIsNotFound) {
  // Common file systems limit a name to 255 bytes. With 5000, a lookup fails because the name is
  // too long rather than because nothing is there, and both must give the same answer.
  const std::string id(5000, 'a');
  EXPECT_EQ(ok("get_transcript", {{"videoId", id}}), nullptr);
  EXPECT_EQ(ok("get_peaks", {{"videoId", id}}), nullptr);
  EXPECT_EQ(failure("get_waveform", {{"videoId", id}, {"width", 10}}),
            expected_message(error::not_found("no waveform artifact for video: " + id)));
  EXPECT_EQ(failure("get_video", {{"videoId", id}}), expected_message(error::not_found("")));
}

}  // namespace
