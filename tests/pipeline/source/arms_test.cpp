// The dispatch arms of source preparation, the master, rendering and cleanup,
// reached through the stage dispatch with a job's real run context.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/state.hpp"
#include "pipeline/context.hpp"
#include "pipeline/dispatch.hpp"
#include "pipeline/pipeline.hpp"
#include "source_support.hpp"
#include "store/clip.hpp"
#include "store/job.hpp"
#include "store/video.hpp"
#include "support/temp_db.hpp"

namespace {

namespace fs = std::filesystem;
using pipeline::StageDef;
using pipeline::dispatch::run_stage;

class StageArms : public test_support::DbTest {
 protected:
  // The data directory is named after the running test, so proxies and clips left by one test
  // cannot make a stage of another skip. The connection is set on the context by hand, after it is
  // made.
  void SetUp() override {
    DbTest::SetUp();
    app.data_dir = source_test::work_dir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ids = source_test::add_video_job(db(), "file", source_test::av_clip("proxy240.mp4", 320, 240, 25, 1.0).string(),
                                     1.0);
    auto job = store::job::get(db(), ids.job_id).value();
    ctx.emplace(pipeline::context::make_context(app, job, pipeline::job_config(job).value(), {}));
    ctx->db = db();
  }

  // A successful result holds true when the stage found nothing to do and false when it did its
  // work; the tests below rely on that difference.
  error::Result<bool> run(std::string_view id) { return run_stage(*ctx, 0, StageDef{id, "label"}); }

  app::App app;
  source_test::VideoJob ids;
  std::optional<pipeline::context::JobRunContext> ctx;
};

TEST_F(StageArms, SourcePrepFetchMediaAndCleanup) {
  auto prepared = run("source_prep");
  ASSERT_TRUE(prepared) << prepared.error().text;
  EXPECT_FALSE(*prepared);
  fs::path proxy = app.data_dir / "cache" / "proxies" / (ids.video_id + ".mp4");
  EXPECT_TRUE(fs::exists(proxy));
  // Preparing the source also points the video's row at the proxy. The second run finds the proxy
  // in place and skips.
  EXPECT_EQ(store::video::source_info(db(), ids.video_id)->local_path, proxy.string());
  auto again = run("source_prep");
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);

  auto media = run("fetch_media");
  ASSERT_TRUE(media);
  EXPECT_TRUE(*media);

  fs::create_directories(ctx->audio_dir);
  std::ofstream(ctx->audio_dir / (ids.video_id + ".audio.wav")) << "wav";
  auto cleaned = run("cleanup");
  ASSERT_TRUE(cleaned);
  EXPECT_FALSE(*cleaned);
  EXPECT_FALSE(fs::exists(ctx->audio_dir / (ids.video_id + ".audio.wav")));
}

TEST_F(StageArms, ClipStagesRefuseATranscription) {
  // Turns the context into that of a transcription, which has no clip configuration. Stages that
  // need one must refuse with an internal error, whereas fetch_media below serves both kinds of
  // job.
  ctx->kind = store::job::JobKind::Transcribe;
  ctx->config.reset();
  for (const char* id : {"source_prep", "fetch_master", "render"}) {
    auto ran = run(id);
    ASSERT_FALSE(ran) << id;
    EXPECT_EQ(ran.error(), error::internal("clip stage scheduled on a transcribe job")) << id;
  }
  auto media = run("fetch_media");
  ASSERT_TRUE(media) << media.error().text;
}

TEST_F(StageArms, RenderSkipsWithoutClipsThenRendersWaitingClipsFromTheirPlans) {
  auto master = run("fetch_master");
  ASSERT_TRUE(master) << master.error().text;
  EXPECT_TRUE(*master);  // no clip waits for a render
  auto nothing = run("render");
  ASSERT_TRUE(nothing) << nothing.error().text;
  EXPECT_TRUE(*nothing);

  // From here one clip of half a second waits, so the same stage that skipped a moment ago now has
  // work.
  source_test::add_clips(db(), ids, {{0, 500}});
  auto rendered = run("render");
  ASSERT_TRUE(rendered) << error::display(rendered.error());
  EXPECT_FALSE(*rendered);
  auto clip = store::clip::list_for_job(db(), ids.job_id).value().at(0);
  EXPECT_TRUE(fs::exists(app.data_dir / "clips" / ids.video_id / (clip.id + ".mp4")));
  // Rendering leaves a stored plan behind for a clip that was added without one, and its ratio
  // comes from the job's configured layout.
  auto plan = store::clip::get_plan(db(), clip.id).value();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->ratio, pipeline::job_config(store::job::get(db(), ids.job_id).value()).value()->layout.ratio);
}

}  // namespace
