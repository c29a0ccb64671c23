#include "store/job.hpp"

#include <gtest/gtest.h>

#include "support/temp_db.hpp"

namespace {

class JobStore : public test_support::DbTest {
 protected:
  void add_job(const std::string& id, const std::string& status) {
    exec("INSERT OR IGNORE INTO video (id, title, source_type, source_path) VALUES ('v', 'V', 'file', '/v.mp4');"
         "INSERT INTO job (id, video_id, pipeline_config, status) VALUES ('" + id + "', 'v', '{}', '" + status + "');");
  }
  std::string status_of(const std::string& id) {
    auto conn = db().lock();
    return conn.query_one("SELECT status FROM job WHERE id = ?1", [](const db::Statement& r) { return r.text(0); }, id)
        .value_or("?");
  }
};

TEST_F(JobStore, PauseRunningAfterACrashPausesOnlyRunningJobs) {
  // Rows as a process that died mid-run leaves them.
  add_job("r1", "running");
  add_job("r2", "running");
  add_job("q", "queued");
  add_job("c", "completed");
  auto paused = store::job::pause_running(db());
  ASSERT_TRUE(paused.has_value());
  EXPECT_EQ(*paused, 2u);
  EXPECT_EQ(status_of("r1"), "paused");
  EXPECT_EQ(status_of("r2"), "paused");
  EXPECT_EQ(status_of("q"), "queued");
  EXPECT_EQ(status_of("c"), "completed");
  EXPECT_EQ(store::job::pause_running(db()).value(), 0u);
}

TEST_F(JobStore, ReconcileLogsTheCountOnlyWhenJobsWerePaused) {
  add_job("r1", "running");
  add_job("r2", "running");
  testing::internal::CaptureStderr();
  store::job::reconcile_interrupted(db());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "startup: flagged 2 interrupted job(s) for resume\n");
  testing::internal::CaptureStderr();
  store::job::reconcile_interrupted(db());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
