// The render stage driver with a stand-in per-clip render: pending clips,
// pool size, master choice, marking and resume.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

#include "config/cancel.hpp"
#include "pipeline/render_stage.hpp"
#include "source_support.hpp"
#include "store/clip.hpp"
#include "store/video.hpp"
#include "support/temp_db.hpp"

namespace {

namespace rs = pipeline::render_stage;
namespace fs = std::filesystem;
using clients::ffmpeg::EncoderBackend;
using clients::ffmpeg::EncoderChoice;
using domain::pipeline_config::PipelineConfig;
using domain::pipeline_config::RenderQuality;

TEST(RenderWorkers, PoolSize) {
  using Calibration = pipeline::calibrate::RenderCalibration;
  const auto soft = EncoderBackend::Software;
  const auto nvenc = EncoderBackend::Nvenc;
  EXPECT_EQ(rs::worker_count(soft, std::nullopt, false, 1, std::nullopt), 1u);
  EXPECT_EQ(rs::worker_count(soft, std::nullopt, false, 5, std::nullopt), 3u);
  EXPECT_EQ(rs::worker_count(nvenc, std::nullopt, false, 5, std::nullopt), 2u);
  EXPECT_EQ(rs::worker_count(nvenc, std::nullopt, true, 5, std::nullopt), 2u);
  EXPECT_EQ(rs::worker_count(soft, Calibration{"libx264", 6, {}}, true, 5, std::nullopt), 2u);  // master cap
  EXPECT_EQ(rs::worker_count(soft, Calibration{"libx264", 6, {}}, false, 9, std::nullopt), 6u);
  EXPECT_EQ(rs::worker_count(soft, Calibration{"h264_nvenc", 6, {}}, false, 9, std::nullopt), 3u);  // another encoder
  EXPECT_EQ(rs::worker_count(soft, Calibration{"libx264", 0, {}}, false, 9, std::nullopt), 1u);
  EXPECT_EQ(rs::worker_count(soft, std::nullopt, true, 5, "8"), 5u);   // the variable beats the master cap
  EXPECT_EQ(rs::worker_count(soft, std::nullopt, false, 5, "0"), 1u);
  EXPECT_EQ(rs::worker_count(soft, std::nullopt, false, 5, "lots"), 3u);
  EXPECT_EQ(rs::worker_count(soft, std::nullopt, false, 0, std::nullopt), 1u);
}

TEST(RenderWorkers, OutputFrameFromTheRatio) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(rs::parse_aspect_ratio("9:16", 640, 360), Size(1080, 1920));
  EXPECT_EQ(rs::parse_aspect_ratio("16:9", 640, 360), Size(1920, 1080));
  EXPECT_EQ(rs::parse_aspect_ratio("1:1", 640, 360), Size(1920, 1920));
  EXPECT_EQ(rs::parse_aspect_ratio(" +4 : 5 ", 640, 360), Size(1536, 1920));
  EXPECT_EQ(rs::parse_aspect_ratio("1:4000", 640, 360), Size(2, 1920));
  EXPECT_EQ(rs::parse_aspect_ratio("0:16", 641, 361), Size(640, 360));
  EXPECT_EQ(rs::parse_aspect_ratio("vertical", 1, 0), Size(2, 2));
  EXPECT_EQ(rs::parse_aspect_ratio("9:16:1", 640, 360), Size(640, 360));
}

class RenderStage : public test_support::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    fs::create_directories(dir);
    config.layout.ratio = "9:16";
    proxy = source_test::av_clip("proxy240.mp4", 320, 240, 25, 1.0);
    ids = source_test::add_video_job(db(), "file", proxy.string(), 1.0);
  }

  rs::RenderStageRun run_for(rs::RenderClipFn render) {
    rs::RenderStageRun run;
    run.video_id = ids.video_id;
    run.job_id = ids.job_id;
    run.job_kind = "get-clips";
    run.config = &config;
    run.proxies_dir = dir / "proxies";
    run.masters_dir = dir / "masters";
    run.clips_root = dir / "clips";
    run.encoder = EncoderChoice{};
    run.render_clip = std::move(render);
    return run;
  }

  // Writes the clip's file like the real render and remembers what it saw.
  rs::RenderClipFn writer() {
    return [this](const store::clip::Clip& clip, const rs::RenderStageInputs& in) -> error::Result<void> {
      std::lock_guard lock(mutex);
      rendered.insert(clip.id);
      seen = in;
      std::ofstream(in.clips_dir / (clip.id + ".mp4")) << "mp4";
      return {};
    };
  }

  std::vector<store::clip::Clip> clips() { return store::clip::list_for_job(db(), ids.job_id).value(); }
  fs::path clips_dir() { return dir / "clips" / ids.video_id; }

  fs::path dir = source_test::work_dir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::path proxy;
  PipelineConfig config;
  source_test::VideoJob ids;
  std::mutex mutex;
  std::set<std::string> rendered;
  rs::RenderStageInputs seen;
};

TEST_F(RenderStage, NoClipsIsSkippedWithoutAClipsFolder) {
  std::vector<double> fractions;
  auto ran = rs::run_render_stage(db(), run_for(writer()), [&](double f) { fractions.push_back(f); });
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_TRUE(*ran);
  EXPECT_THAT(fractions, testing::ElementsAre(1.0));
  EXPECT_FALSE(fs::exists(dir / "clips"));
}

TEST_F(RenderStage, RendersOnlyMissingClipsAndMarksEveryFile) {
  source_test::add_clips(db(), ids, {{0, 300}, {300, 600}, {600, 900}});
  auto all = clips();
  fs::create_directories(clips_dir());
  std::ofstream(clips_dir() / (all[0].id + ".mp4")) << "from an interrupted run";

  std::vector<double> fractions;
  std::mutex fm;
  auto ran = rs::run_render_stage(db(), run_for(writer()), [&](double f) {
    std::lock_guard lock(fm);
    fractions.push_back(f);
  });
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_FALSE(*ran);
  EXPECT_EQ(rendered, (std::set<std::string>{all[1].id, all[2].id}));
  ASSERT_FALSE(fractions.empty());
  EXPECT_EQ(fractions.back(), 1.0);
  for (const auto& clip : clips()) {
    EXPECT_EQ(clip.status, "rendered");
    EXPECT_EQ(clip.output_path, (clips_dir() / (clip.id + ".mp4")).string());
  }
  EXPECT_EQ(seen.proxy, proxy);
  EXPECT_EQ(seen.proxy_width, 320u);
  EXPECT_EQ(seen.output_size, (std::pair<std::uint32_t, std::uint32_t>{1080, 1920}));
  EXPECT_FALSE(seen.master);

  rendered.clear();
  auto again = rs::run_render_stage(db(), run_for(writer()), nullptr);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_TRUE(rendered.empty());
}

TEST_F(RenderStage, FailureOrCancelEndsTheStageWithoutMarking) {
  source_test::add_clips(db(), ids, {{0, 300}, {300, 600}});
  auto failing = [](const store::clip::Clip&, const rs::RenderStageInputs&) -> error::Result<void> {
    return error::fail(error::render("encoder exploded"));
  };
  auto failed = rs::run_render_stage(db(), run_for(failing), nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), error::render("encoder exploded"));

  ASSERT_TRUE(config::cancel::begin("job-render"));
  ASSERT_TRUE(config::cancel::cancel("job-render"));
  auto cancelled = rs::run_render_stage(db(), run_for(writer()), nullptr);
  config::cancel::clear_if_current("job-render");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), error::internal("aborted: interrupted"));
  EXPECT_TRUE(rendered.empty());
  for (const auto& clip : clips()) EXPECT_NE(clip.status, "rendered");
}

TEST_F(RenderStage, MissingProxyAndMissingConfiguration) {
  auto link = source_test::add_video_job(db(), "url", "https://example.test/v", 1.0);
  auto run = run_for(writer());
  run.video_id = link.video_id;
  run.job_id = link.job_id;
  auto missing = rs::run_render_stage(db(), run, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            error::render("proxy video not found: " + (dir / "proxies" / (link.video_id + ".mp4")).string()));

  run.config = nullptr;
  run.job_kind = "transcribe";
  auto unconfigured = rs::run_render_stage(db(), run, nullptr);
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error(), error::internal("clip stage scheduled on a transcribe job"));
}

TEST_F(RenderStage, FullHdUsesTheOriginalAsMaster) {
  // The original is taller than the proxy the earlier stage made.
  auto original = source_test::av_clip("master480.mp4", 640, 480, 25, 1.0);
  ids = source_test::add_video_job(db(), "file", original.string(), 1.0);
  ASSERT_TRUE(store::video::set_local_path(db(), ids.video_id, proxy.string()));
  source_test::add_clips(db(), ids, {{0, 500}});
  config.layout.ratio = "not a ratio";

  config.layout.quality = RenderQuality::FullHd;
  ASSERT_TRUE(rs::run_render_stage(db(), run_for(writer()), nullptr));
  ASSERT_TRUE(seen.master);
  EXPECT_EQ(seen.master->path, original);
  EXPECT_EQ(seen.output_size, (std::pair<std::uint32_t, std::uint32_t>{640, 480}));  // the master's size

  fs::remove_all(dir / "clips");
  config.layout.quality = RenderQuality::Hd;
  ASSERT_TRUE(rs::run_render_stage(db(), run_for(writer()), nullptr));
  EXPECT_FALSE(seen.master);
  EXPECT_EQ(seen.output_size, (std::pair<std::uint32_t, std::uint32_t>{320, 240}));  // the proxy's size
}

}  // namespace

namespace {

TEST_F(RenderStage, OneFailingClipFailsAloneAndTheOthersAreMarked) {
  source_test::add_clips(db(), ids, {{0, 300}, {300, 600}, {600, 900}});
  auto all = clips();
  auto base = writer();
  auto render = [&](const store::clip::Clip& clip, const rs::RenderStageInputs& in) -> error::Result<void> {
    if (clip.id == all[1].id) return error::fail(error::render("encoder exploded"));
    return base(clip, in);
  };
  auto ran = rs::run_render_stage(db(), run_for(render), nullptr);
  ASSERT_TRUE(ran) << ran.error().text;
  for (const auto& clip : clips()) {
    if (clip.id == all[1].id) {
      EXPECT_FALSE(clip.output_path);
      EXPECT_NE(clip.status, "rendered");
    } else {
      EXPECT_EQ(clip.status, "rendered");
    }
  }
}

}  // namespace
