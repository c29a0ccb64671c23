/*
 * Checks how stage timings are recorded for a job and listed again, together with the stage labels
 * and the timestamp format. A job has one row for each stage: recording the stage again replaces
 * that row, except that a skip does not replace a completed or failed run. The rows belong to the
 * job, and the job to a video, so the fixture inserts both before any timing.
 */
#include "store/stage_timing.hpp"

#include <gtest/gtest.h>

#include "pipeline/pipeline.hpp"
#include "support/temp_db.hpp"

namespace {

namespace timing = store::stage_timing;

class StageTimings : public test_support::DbTest {
 protected:
  // Overriding SetUp replaces the base version, so it is called by hand. The video must precede
  // the job that refers to it.
  void SetUp() override {
    DbTest::SetUp();
    exec("INSERT INTO video (id, title, source_type, source_path) VALUES ('v', 'V', 'file', '/v.mp4');"
         "INSERT INTO job (id, video_id, pipeline_config) VALUES ('j', 'v', '{}');");
  }
  void record(const std::string& stage, std::string_view status, std::int64_t ms, const std::string& start,
              const std::string& end) {
    // A failed ASSERT leaves only this helper, not the test that called it, so the test goes on to
    // its own checks.
    ASSERT_TRUE(timing::upsert(db(), "j", stage, status, ms, start, end).has_value());
  }
  std::vector<timing::StageTiming> list() { return timing::list_for_job(db(), "j").value(); }
};

TEST_F(StageTimings, ASkipNeverHidesAnEarlierRealRun) {
  struct Step {
    std::string_view status;
    std::int64_t ms;
    const char* start;
  };
  struct Case {
    std::vector<Step> steps;
    std::string_view status;
    std::int64_t ms;
    const char* start;
  } cases[] = {
      {{{timing::outcome::COMPLETED, 1200, "2024-05-01 10:00:00.000"}, {timing::outcome::SKIPPED, 3, "2024-05-01 11:00:00.000"}},
       timing::outcome::COMPLETED, 1200, "2024-05-01 10:00:00.000"},
      {{{timing::outcome::FAILED, 50, "2024-05-01 10:00:00.000"}, {timing::outcome::COMPLETED, 900, "2024-05-01 11:00:00.000"}},
       timing::outcome::COMPLETED, 900, "2024-05-01 11:00:00.000"},
      {{{timing::outcome::SKIPPED, 2, "2024-05-01 10:00:00.000"}, {timing::outcome::SKIPPED, 4, "2024-05-01 11:00:00.000"}},
       timing::outcome::SKIPPED, 4, "2024-05-01 11:00:00.000"},
      {{{timing::outcome::FAILED, 70, "2024-05-01 10:00:00.000"}, {timing::outcome::SKIPPED, 1, "2024-05-01 11:00:00.000"}},
       timing::outcome::FAILED, 70, "2024-05-01 10:00:00.000"},
  };
  // Each case starts with an empty table, so the single row must come from its two steps.
  // Completed in 1200 ms and then skipped in 3 keeps the 1200; skipped in 2 and then in 4 takes
  // the 4, since there was no real run to protect.
  for (const auto& c : cases) {
    exec("DELETE FROM stage_timing");
    for (const auto& step : c.steps) record("detect", step.status, step.ms, step.start, step.start);
    auto rows = list();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, c.status);
    EXPECT_EQ(rows[0].duration_ms, c.ms);
    EXPECT_EQ(rows[0].started_at, c.start);
  }
}

TEST_F(StageTimings, ListsByStartThenInsertionWithLabels) {
  record("source_prep", timing::outcome::COMPLETED, 10, "2024-05-01 10:00:00.000", "2024-05-01 10:00:01.000");
  record("fetch_media", timing::outcome::COMPLETED, 10, "2024-05-01 10:00:05.000", "2024-05-01 10:00:06.000");
  record("custom_stage", timing::outcome::COMPLETED, 10, "2024-05-01 10:00:05.000", "2024-05-01 10:00:06.000");
  // The second source_prep replaces the first, so four recordings give three rows. Its later start
  // then decides its place in the list.
  record("source_prep", timing::outcome::COMPLETED, 20, "2024-05-01 10:09:00.000", "2024-05-01 10:09:01.000");
  auto rows = list();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].stage, "fetch_media");  // equal start times keep insertion order
  EXPECT_EQ(rows[0].label, "Preparing media");
  // A stage without a label of its own is listed under its plain name.
  EXPECT_EQ(rows[1].label, "custom_stage");
  EXPECT_EQ(rows[2].stage, "source_prep");  // rerun later: moves to the end
  EXPECT_EQ(timing::to_json(rows[2]).dump(),
            R"({"stage":"source_prep","label":"Preparing source","status":"completed","duration_ms":20,)"
            R"("started_at":"2024-05-01 10:09:00.000","ended_at":"2024-05-01 10:09:01.000"})");
  EXPECT_TRUE(timing::list_for_job(db(), "unknown").value().empty());
}

TEST_F(StageTimings, UnknownJobFailsAndDeletingTheJobRemovesRows) {
  auto orphan = timing::upsert(db(), "nope", "detect", timing::outcome::COMPLETED, 1, "a", "b");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().db.code, SQLITE_CONSTRAINT);
  record("detect", timing::outcome::COMPLETED, 1, "a", "b");
  // Only the video is deleted; the timing goes because the deletion passes from video to job and
  // from job to timing.
  exec("DELETE FROM video");
  EXPECT_EQ(count("SELECT COUNT(*) FROM stage_timing"), 0);
}

TEST(StageLabels, TablesAndFallback) {
  EXPECT_EQ(pipeline::stage_label("cleanup"), "Cleaning up");
  EXPECT_EQ(pipeline::stage_label("fetch_master"), "Preparing Full HD source");
  EXPECT_EQ(pipeline::stage_label("Render"), "Render");
  EXPECT_EQ(pipeline::stage_label(""), "");
  auto now = pipeline::timestamp_now();
  // The date and time to the second take 19 characters, so the point is at index 19 and three
  // digits of milliseconds bring the length to 23.
  EXPECT_EQ(now.size(), 23u);
  EXPECT_EQ(now[19], '.');
}

}  // namespace
