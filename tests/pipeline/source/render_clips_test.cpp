// A whole render stage with the real per-clip render: three clips of a 2-s
// fixture with captions, a song, a branding watermark and a rotated b-roll
// become playable 1080x1920 MP4s; a cancel between clips stops the stage.
#include <gtest/gtest.h>

#include <fstream>

#include "clients/ffmpeg_probe.hpp"
#include "config/artifacts.hpp"
#include "config/cancel.hpp"
#include "pipeline/captions/pages.hpp"
#include "pipeline/render/stage.hpp"
#include "pipeline/render_stage.hpp"
#include "source_support.hpp"
#include "store/asset.hpp"
#include "store/clip.hpp"
#include "support/temp_db.hpp"

namespace {

namespace fs = std::filesystem;
namespace rs = pipeline::render_stage;
using namespace pipeline::plan;

const fs::path kFonts = fs::path(BROLVEK_BINARY_DIR) / "fonts";

// The test's stand-in for the plan builder: a full-frame window per kept
// range, the b-roll in the top half, the song under the whole clip and the
// transcript's pages as captions.
std::optional<RenderPlan> simple_plan(const pipeline::render::PlanContext& ctx) {
  RenderPlan plan;
  plan.ratio = "9:16";
  std::vector<domain::time_range::TimeRange> kept;
  for (const auto& r : ctx.clip.segments) {
    PlanWindow full;
    full.frame = {0, 0, 1, 1};
    // The full-frame window goes first and any b-roll window is appended after it. The insert's
    // own at_ms is not read: footage starts with the kept range, so a 600 ms insert in the range
    // 400 to 1600 shows from 400 to 1000.
    PlanSegment seg{r.start_ms, r.end_ms, {full}};
    for (const auto& insert : ctx.clip.edit.broll) {
      PlanWindow top = full;
      top.frame = {0, 0, 1, 0.5};
      auto media = ctx.inputs.broll_media.find(insert.asset_id);
      // Footage that was not measured gets a 2x2 size instead of ending the plan, so the lookup
      // must be tested before media is dereferenced.
      Dims dims = media == ctx.inputs.broll_media.end() ? Dims{2, 2} : Dims{media->second.width, media->second.height};
      top.broll = PlanBroll{insert.asset_id, BrollMedia::Footage, dims, r.start_ms, r.start_ms + insert.duration_ms,
                            {}, std::nullopt, false, {}};
      seg.windows.push_back(top);
    }
    plan.segments.push_back(seg);
    kept.push_back({r.start_ms, r.end_ms});
  }
  // The song and the captions both span this length, so it is taken only once all segments are in.
  // With no kept ranges, or only empty ones, there is nothing to draw and the caller gets no plan.
  auto length = clip_length_ms(plan.segments);
  if (length <= 0) return std::nullopt;
  if (ctx.clip.edit.music_asset_id) plan.music.push_back({*ctx.clip.edit.music_asset_id, 0, length, 0, {}});
  // Captions need both a transcript and at least one page. The pages are built from the same
  // ranges, in the same order, as the segments above, which keeps the words in step with the
  // picture.
  if (ctx.inputs.transcript) {
    auto pages = pipeline::captions::build_pages(*ctx.inputs.transcript, kept, ctx.inputs.silences);
    if (!pages.empty()) {
      const auto& c = ctx.inputs.config->captions;
      plan.caption = PlanCaption{0, length, c.x, c.y, c.size, c.style, pages};
    }
  }
  return plan;
}

// Gives each test a two-second source video, a job over it and a transcript of three words, all in
// place before the stage runs. Files go into a folder named after the running test, so the tests
// do not find each other's clips.
class RenderClips : public test_support::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    fs::create_directories(dir);
    config.layout.ratio = "9:16";
    proxy = source_test::av_clip("render-proxy.mp4", 640, 360, 25, 2.0);
    ids = source_test::add_video_job(db(), "file", proxy.string(), 2.0);
    pipeline::transcribe::Transcript transcript;
    transcript.segments.push_back({"", 0, 2000, {{"hello", 100, 500, 1}, {"there", 600, 1000, 1}, {"world", 1100, 1500, 1}}});
    ASSERT_TRUE(config::artifacts::write_transcript(
        config::artifacts::video_artifact_path(ids.video_id, config::artifacts::ArtifactKind::Transcript), transcript));
  }

  rs::RenderStageRun run_for(rs::RenderClipFn render) {
    rs::RenderStageRun run;
    run.video_id = ids.video_id;
    run.job_id = ids.job_id;
    run.job_kind = "get-clips";
    // Passed by address: a test may still change config, such as its watermark, until the stage
    // runs, and the fixture must outlive the run.
    run.config = &config;
    run.proxies_dir = dir / "proxies";
    run.masters_dir = dir / "masters";
    run.clips_root = dir / "clips";
    run.builtin_fonts_dir = kFonts;
    run.user_fonts_dir = dir / "fonts";
    run.encoder = clients::ffmpeg::EncoderChoice{};
    run.render_clip = std::move(render);
    return run;
  }

  static rs::RenderClipFn real_render() {
    return [](const store::clip::Clip& clip, const rs::RenderStageInputs& in) {
      return pipeline::render::render_stage_clip(clip, in, simple_plan);
    };
  }

  fs::path dir = source_test::work_dir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::path proxy;
  domain::pipeline_config::PipelineConfig config;
  source_test::VideoJob ids;
};

TEST_F(RenderClips, ThreeCaptionedClipsWithMusicWatermarkAndRotatedBroll) {
  auto song = source_test::fixture("render-song.m4a", {"-f", "lavfi", "-i", "sine=frequency=220:duration=3", "-c:a", "aac"});
  auto plain = source_test::av_clip("render-broll-plain.mp4", 320, 180, 25, 2.0);
  // The streams are copied and only the rotation tag is added. The stored picture stays 320x180,
  // while a player that honours the tag shows 180x320.
  auto rotated = source_test::fixture("render-broll-rotated.mp4",
                                      {"-i", plain.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
  auto logo = source_test::fixture("render-logo.png", {"-f", "lavfi", "-i", "color=c=red:s=64x32:d=1", "-frames:v", "1"});
  auto song_asset = store::asset::insert(db(), {store::asset::AssetKind::Song, "song", song.string(), {}, {}, false});
  auto broll_asset = store::asset::insert(db(), {store::asset::AssetKind::Footage, "b", rotated.string(), {}, {}, false});
  ASSERT_TRUE(song_asset && broll_asset);
  config.branding.watermark_path = logo.string();
  // The ranges overlap in the source, but each is 1200 ms long, which is where the 1.2 s expected
  // of every output comes from.
  source_test::add_clips(db(), ids, {{0, 1200}, {400, 1600}, {800, 2000}});
  auto all = store::clip::list_for_job(db(), ids.job_id).value();
  // Writes the edit straight into the clip's row. This has to come before the stage runs; the
  // copies in all were read earlier and serve only for their ids.
  auto edit = [&](const std::string& id, const std::string& json) {
    ASSERT_TRUE(db().lock().execute("UPDATE clip SET edit = ?1 WHERE id = ?2", json, id));
  };
  // The first clip gets the song and no b-roll, the second the b-roll and no song. The third keeps
  // the edit it was added with, so the three take different paths through one run.
  edit(all[0].id, R"({"music_asset_id":")" + song_asset->id + R"(","color_effect":"","sfx":false,"broll":[],"emphasis_ms":[]})");
  edit(all[1].id, R"({"music_asset_id":null,"color_effect":"","sfx":false,"broll":[{"asset_id":")" + broll_asset->id +
                      R"(","at_ms":0,"duration_ms":600}],"emphasis_ms":[]})");

  auto ran = rs::run_render_stage(db(), run_for(real_render()), nullptr);
  ASSERT_TRUE(ran) << error::display(ran.error());
  auto rendered = store::clip::list_for_job(db(), ids.job_id).value();
  for (const auto& clip : rendered) {
    ASSERT_TRUE(clip.output_path) << clip.id;
    EXPECT_EQ(clip.status, "rendered");
    EXPECT_EQ(clip.quality, "hd");
    auto info = clients::ffmpeg::probe_info(*clip.output_path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, 1080u);
    EXPECT_EQ(info->height, 1920u);
    EXPECT_NEAR(info->duration_secs, 1.2, 0.15);
    EXPECT_EQ(info->audio_codec, "aac");
    EXPECT_TRUE(store::clip::get_plan(db(), clip.id).value());  // the plan was stored
    // The dot-prefixed entry named after the clip must be gone once the clip is done, leaving only
    // the finished file.
    EXPECT_FALSE(fs::exists(dir / "clips" / ids.video_id / ("." + clip.id)));
  }
  // The rotated b-roll is measured as shown: 180 wide, 320 high.
  auto media = pipeline::render::broll_media(db(), broll_asset->id);
  ASSERT_TRUE(media);
  EXPECT_EQ(media->width, 180u);
  EXPECT_EQ(media->height, 320u);
}

TEST_F(RenderClips, CancelBetweenClipsStopsTheStage) {
  source_test::add_clips(db(), ids, {{0, 500}, {500, 1000}});
  int rendered = 0;
  auto render = [&](const store::clip::Clip& clip, const rs::RenderStageInputs& in) -> error::Result<void> {
    auto done = pipeline::render::render_stage_clip(clip, in, simple_plan);
    ++rendered;
    // The cancel comes after the render has returned, so the first clip's own result stands and
    // only what follows is stopped.
    if (config::cancel::current()) (void)config::cancel::cancel(*config::cancel::current());  // after the first clip
    return done;
  };
  auto run = run_for(render);
  // With one worker the clips cannot both be under way before the cancel, so the counts below can
  // be exact.
  setenv("BROLVEK_RENDER_WORKERS", "1", 1);
  ASSERT_TRUE(config::cancel::begin("job-cancel-between"));
  auto ran = rs::run_render_stage(db(), run, nullptr);
  // The job and the variable are cleared before the result is checked, because a failing ASSERT
  // leaves the test at once and would carry both into later tests.
  config::cancel::clear_if_current("job-cancel-between");
  unsetenv("BROLVEK_RENDER_WORKERS");
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), error::internal("aborted: interrupted"));
  EXPECT_EQ(rendered, 1);
  auto all = store::clip::list_for_job(db(), ids.job_id).value();
  int files = 0;
  // Each existence check adds 0 or 1. The total shows that the first clip's file survives the
  // cancel and that the second left none.
  for (const auto& clip : all) files += fs::exists(dir / "clips" / ids.video_id / (clip.id + ".mp4"));
  EXPECT_EQ(files, 1);
}

}  // namespace
