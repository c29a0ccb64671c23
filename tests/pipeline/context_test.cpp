/*
 * Covers how a job run's context is put together and how the plan for a shared LLM server is
 * chosen. Each of the first steps feeds the next: the job kind and optional config give the stage
 * list, make_context takes it with the app and job, and complete_context then receives the
 * database. The plan also depends on process environment variables, so these are set before the
 * context is built and removed at the end of the test.
 */
#include "pipeline/context.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "json/record.hpp"
#include "support/temp_db.hpp"

namespace {

using pipeline::context::JobRunContext;

class JobContext : public test_support::DbTest {
 protected:
  // Only the kind varies; the fixed ids are the ones read back from the context below.
  store::job::Job job(store::job::JobKind kind) {
    store::job::Job j;
    j.id = "job-1";
    j.video_id = "vid-1";
    j.kind = kind;
    return j;
  }
};

TEST_F(JobContext, TranscriptionHasNoConfigAndThePlanOff) {
  app::App app;
  app.data_dir = "/data";
  auto stages = pipeline::stages_for_job(store::job::JobKind::Transcribe, std::nullopt).value();
  JobRunContext ctx = pipeline::context::make_context(app, job(store::job::JobKind::Transcribe), std::nullopt, stages);
  pipeline::context::complete_context(ctx, db());
  EXPECT_FALSE(ctx.config.has_value());
  EXPECT_EQ(ctx.stages.size(), 5u);
  EXPECT_EQ(ctx.start_index, 0u);
  EXPECT_EQ(ctx.job_id, "job-1");
  EXPECT_EQ(ctx.video_id, "vid-1");
  EXPECT_EQ(ctx.proxies_dir, std::filesystem::path("/data/cache/proxies"));
  EXPECT_EQ(ctx.media_dir, std::filesystem::path("/data/cache/media"));
  EXPECT_EQ(ctx.masters_dir, std::filesystem::path("/data/cache/masters"));
  EXPECT_EQ(ctx.downloads_dir, std::filesystem::path("/data/cache/downloads"));
  EXPECT_EQ(ctx.audio_dir, std::filesystem::path("/data/cache/audio"));
  EXPECT_FALSE(ctx.llm_slot.plan.enabled);
  EXPECT_TRUE(ctx.db.has_value());
}

TEST_F(JobContext, ClipJobGetsTheSharedServerPlanBeforeItsFirstStage) {
  // Values inherited from the shell would change the plan, so the GPU switches and the edit worker
  // count start unset and only the detect count is given.
  unsetenv("BROLVEK_DETECT_DISABLE_GPU");
  unsetenv("BROLVEK_EDIT_DISABLE_GPU");
  unsetenv("BROLVEK_SCORE_DISABLE_GPU");
  unsetenv("BROLVEK_EDIT_WORKERS");
  setenv("BROLVEK_DETECT_WORKERS", "3", 1);
  auto cfg = json::record::read<domain::pipeline_config::PipelineConfig>(
      R"({"range":[0,60],"detection":{"genre":"g","clip_length":[15,60],"prompt":""},"captions":{},)"
      R"("layout":{"ratio":"9:16","mode":"follow"}})");
  ASSERT_TRUE(cfg.has_value());
  app::App app;
  auto stages = pipeline::stages_for_job(store::job::JobKind::GetClips, *cfg).value();
  auto ctx = pipeline::context::make_context(app, job(store::job::JobKind::GetClips), *cfg, stages);
  pipeline::context::complete_context(ctx, db());
  // Editing on: four edit workers beat three detect workers.
  EXPECT_EQ(ctx.llm_slot.plan, (clients::llm::SharedServerPlan{true, 16384, 4}));
  EXPECT_FALSE(ctx.llm_slot.fell_back);
  EXPECT_FALSE(ctx.llm_slot.server.has_value());

  // With editing off, the edit workers no longer count and the three detect workers set above
  // decide the number.
  cfg->editing_style.enabled = false;
  EXPECT_EQ(clients::llm::shared_server_plan(cfg->editing_style), (clients::llm::SharedServerPlan{true, 16384, 3}));
  // One GPU switch differing from the others turns sharing off.
  setenv("BROLVEK_DETECT_DISABLE_GPU", "yes", 1);
  EXPECT_FALSE(clients::llm::shared_server_plan(cfg->editing_style).enabled);
  // "yes", "1" and "TRUE" all mean on, so the three switches agree again although their texts
  // differ.
  setenv("BROLVEK_EDIT_DISABLE_GPU", "1", 1);
  setenv("BROLVEK_SCORE_DISABLE_GPU", "TRUE", 1);
  EXPECT_TRUE(clients::llm::shared_server_plan(cfg->editing_style).enabled);
  // The environment belongs to the whole process, so later tests would otherwise inherit these
  // values.
  for (auto* name : {"BROLVEK_DETECT_DISABLE_GPU", "BROLVEK_EDIT_DISABLE_GPU", "BROLVEK_SCORE_DISABLE_GPU",
                     "BROLVEK_DETECT_WORKERS"}) {
    unsetenv(name);
  }
}

}  // namespace
