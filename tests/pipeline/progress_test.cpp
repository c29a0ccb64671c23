/*
 * Checks how progress within one pipeline stage becomes job progress in an event that carries a
 * JSON payload. A reporter holds the job, the stage and its position; reporting a fraction through
 * it, or through a callback made from it, adds an event to the app's log. The tests read that log
 * back and compare the payloads, and each test builds its own app so that events do not mix.
 */
#include "pipeline/progress.hpp"

#include <gtest/gtest.h>

#include "platform/shell/events.hpp"

namespace {

using pipeline::progress::PipelineProgressReporter;

// Reads from position 0 and consumes nothing, so a second call on the same app returns the earlier
// events again.
std::vector<nlohmann::json> payloads(app::App& app) {
  std::vector<nlohmann::json> out;
  for (const auto& e : platform::shell::events::since(app.events, 0)) {
    auto parsed = nlohmann::json::parse(e.data);
    EXPECT_EQ(parsed["event"], "pipeline://progress");
    out.push_back(parsed["payload"]);
  }
  return out;
}

// Job progress is (index + fraction) / total with a zero-based index, so a fraction of 1.5 in the
// first of four stages gives 1.5 / 4 = 0.375.
TEST(PipelineProgress, ReportsMapStageFractionsOntoTheJob) {
  struct Case {
    std::uint64_t index, total;
    double fraction, expected;
  };
  const Case cases[] = {
      {2, 5, 0.5, 0.5},    // (0.5 + 2) / 5
      {8, 9, 1.0, 1.0},    // the last stage's end is still "running"
      {0, 4, 1.5, 0.375},  // not clamped
      {3, 4, 0.0, 0.75},
  };
  for (const auto& c : cases) {
    app::App app;
    PipelineProgressReporter reporter{"job-1", "transcribe", "Transcribing speech", c.index, c.total};
    reporter.report(app, c.fraction);
    auto sent = payloads(app);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_DOUBLE_EQ(sent[0]["progress"].get<double>(), c.expected);
    EXPECT_EQ(sent[0]["status"], "running");
    EXPECT_TRUE(sent[0]["error"].is_null());
    EXPECT_EQ(sent[0]["stage_index"], c.index);
    EXPECT_EQ(sent[0]["total_stages"], c.total);
  }
}

// Compares serialized text, so member order counts as well as content. A missing error is written
// as null, not left out.
TEST(PipelineProgress, PayloadHasEightMembersInOrderWithErrorAlwaysPresent) {
  pipeline::progress::PipelineProgress p{"j", "render", "Finalizing clips", 12, 13, 0.25, "failed", "Boom"};
  EXPECT_EQ(pipeline::progress::to_json(p).dump(),
            R"({"job_id":"j","stage":"render","stage_label":"Finalizing clips","stage_index":12,)"
            R"("total_stages":13,"progress":0.25,"status":"failed","error":"Boom"})");
  p.error.reset();
  p.status = "running";
  EXPECT_EQ(pipeline::progress::to_json(p).dump(),
            R"({"job_id":"j","stage":"render","stage_label":"Finalizing clips","stage_index":12,)"
            R"("total_stages":13,"progress":0.25,"status":"running","error":null})");
}

TEST(PipelineProgress, CallbacksForwardToTheReporter) {
  app::App app;
  std::optional<pipeline::progress::ProgressFn> owned;
  {
    // The inner scope destroys the reporter before the owned callback runs, so that callback must
    // carry its own copy of the stage data. The borrowed one is called only while the reporter
    // lives.
    PipelineProgressReporter reporter{"j", "peaks", "Extracting audio peaks", 1, 2};
    owned = reporter.into_callback(app);
    auto borrowed = pipeline::progress::report_stage_fraction(reporter, app);
    borrowed(0.5);
  }
  // The owned callback outlives the reporter it was made from.
  (*owned)(1.0);
  auto sent = payloads(app);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_DOUBLE_EQ(sent[0]["progress"].get<double>(), 0.75);
  EXPECT_DOUBLE_EQ(sent[1]["progress"].get<double>(), 1.0);
  EXPECT_EQ(sent[1]["stage"], "peaks");
  // Dropping a callback without calling it sends nothing.
  owned.reset();
  EXPECT_EQ(payloads(app).size(), 2u);
}

}  // namespace
