// The render stage driver: with a stand-in per-clip render (pending clips,
// pool size, master choice, marking, resume, a clip failing alone), and with
// the real one over a fixture job (captions, a song, a watermark, a rotated
// b-roll; a cancel between clips).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "clients/ffmpeg_probe.hpp"
#include "config/artifacts.hpp"
#include "config/cancel.hpp"
#include "i18n/i18n.hpp"
#include "clients/ffmpeg_tool.hpp"
#include "clients/ffmpeg_run.hpp"
#include "pipeline/source.hpp"
#include "support/analysis_fixture.hpp"
#include "pipeline/active_speaker/records.hpp"
#include "pipeline/captions/pages.hpp"
#include "pipeline/faces/stage.hpp"
#include "pipeline/media_check.hpp"
#include "pipeline/preview.hpp"
#include "pipeline/music.hpp"
#include "pipeline/peaks.hpp"
#include "pipeline/render/export.hpp"
#include "pipeline/render/resolve.hpp"
#include "pipeline/render/stage.hpp"
#include "pipeline/render_stage.hpp"
#include "store/asset.hpp"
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

// The expected values fit cores divided by workers, rounded up, plus one, and never under 2 once
// there are several workers: 8 cores for 3 workers give 3 + 1 = 4, and 2 cores for 3 workers give
// 1 + 1 = 2. With one worker or none the answer is 0.
TEST(RenderWorkers, EncoderThreadsShareTheCores) {
  struct Case {
    std::size_t workers, cores;
    std::uint32_t threads;
  };
  for (const auto& c : {Case{1, 8, 0}, Case{0, 8, 0}, Case{3, 8, 4}, Case{2, 8, 5}, Case{3, 2, 2}, Case{4, 16, 5},
                        Case{2, 0, 2}}) {
    EXPECT_EQ(rs::encoder_threads(c.workers, c.cores), c.threads) << c.workers << " on " << c.cores;
  }
}

// The encoders side by side outnumber the CPU budget's threads by one at
// most: one more keeps the cores busy, further ones only take turns.
TEST(RenderWorkers, PoolSize) {
  using Calibration = domain::calibration::RenderCalibration;
  const auto soft = EncoderBackend::Software;
  const auto nvenc = EncoderBackend::Nvenc;
  struct Case {
    EncoderBackend backend;
    std::optional<Calibration> calibration;
    bool master;
    std::size_t pending, budget;
    std::optional<std::string_view> env;
    std::size_t want;
    const char* why;
  };
  // The rows pin which limit wins. A calibration counts only for its own encoder, the master cap
  // cuts 6 down to 3, and the budget allows one more than its threads, so 6 at a budget of 4
  // becomes 5. A readable variable overrides those limits but not the number of pending clips: 8
  // with five pending gives 5. The result is at least 1, even with nothing pending.
  const std::vector<Case> cases = {
      {soft, std::nullopt, false, 1, 7, std::nullopt, 1, "one clip"},
      {soft, std::nullopt, false, 5, 7, std::nullopt, 3, "libx264's default"},
      {nvenc, std::nullopt, false, 5, 7, std::nullopt, 2, "a hardware encoder's default"},
      {nvenc, std::nullopt, true, 5, 7, std::nullopt, 2, "hardware with a master"},
      {soft, std::nullopt, true, 5, 7, std::nullopt, 3, "a master keeps the third"},
      {soft, Calibration{"libx264", 6, {}}, true, 5, 7, std::nullopt, 3, "master cap"},
      {soft, Calibration{"libx264", 6, {}}, false, 9, 7, std::nullopt, 6, "calibrated"},
      {soft, Calibration{"h264_nvenc", 6, {}}, false, 9, 7, std::nullopt, 3, "calibrated for another encoder"},
      {soft, Calibration{"libx264", 0, {}}, false, 9, 7, std::nullopt, 1, "calibrated 0"},
      {soft, std::nullopt, false, 5, 2, std::nullopt, 3, "two cores"},
      {soft, std::nullopt, true, 5, 1, std::nullopt, 2, "one core"},
      {nvenc, std::nullopt, false, 5, 1, std::nullopt, 2, "hardware on one core"},
      {soft, Calibration{"libx264", 6, {}}, false, 9, 4, std::nullopt, 5, "calibrated beyond the budget"},
      {soft, Calibration{"libx264", 6, {}}, false, 9, 1, std::nullopt, 2, "calibrated on one core"},
      {soft, std::nullopt, false, 5, 0, std::nullopt, 2, "no budget counts as one"},
      {soft, std::nullopt, true, 5, 2, "8", 5, "the variable beats the master cap and the budget"},
      {soft, std::nullopt, false, 5, 7, "0", 1, "the variable at 0"},
      {soft, std::nullopt, false, 5, 7, "lots", 3, "an unreadable variable"},
      {soft, std::nullopt, false, 0, 7, std::nullopt, 1, "nothing pending"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rs::worker_count(c.backend, c.calibration, c.master, c.pending, c.budget, c.env), c.want) << c.why;
}

TEST(RenderWorkers, OutputFrameFromTheRatio) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  // The longer side is 1920 and the other follows from the ratio: 1920 * 9 / 16 = 1080. The source
  // size in the last two arguments plays no part while the ratio can be read.
  EXPECT_EQ(rs::parse_aspect_ratio("9:16", 640, 360), Size(1080, 1920));
  EXPECT_EQ(rs::parse_aspect_ratio("16:9", 640, 360), Size(1920, 1080));
  EXPECT_EQ(rs::parse_aspect_ratio("1:1", 640, 360), Size(1920, 1920));
  // Spaces and a leading plus sign are accepted, and 1920 * 4 / 5 gives 1536.
  EXPECT_EQ(rs::parse_aspect_ratio(" +4 : 5 ", 640, 360), Size(1536, 1920));
  // 1920 / 4000 is less than one pixel, so the width is raised to 2, the smallest even size.
  EXPECT_EQ(rs::parse_aspect_ratio("1:4000", 640, 360), Size(2, 1920));
  // A zero side, plain words or a third number make the ratio unusable, and the source size is
  // taken instead. It is brought to even numbers, 641x361 becoming 640x360, and to no less than 2
  // a side, so 1x0 becomes 2x2.
  EXPECT_EQ(rs::parse_aspect_ratio("0:16", 641, 361), Size(640, 360));
  EXPECT_EQ(rs::parse_aspect_ratio("vertical", 1, 0), Size(2, 2));
  EXPECT_EQ(rs::parse_aspect_ratio("9:16:1", 640, 360), Size(640, 360));
}

// Holds one job over a one-second 320x240 proxy and builds stage runs for it. Tests either pass
// writer(), which copies a ready video and records what the stage handed it, or a render of their
// own. The recorded members describe the callbacks so far, so a test that runs the stage twice
// clears rendered in between when it wants to tell the runs apart.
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
    // The run points at the fixture's config, so a ratio, quality or watermark set by the test
    // before the stage starts is the one it sees.
    run.config = &config;
    run.proxies_dir = dir / "proxies";
    run.masters_dir = dir / "masters";
    run.downloads_dir = dir / "downloads";
    run.clips_root = dir / "clips";
    run.builtin_fonts_dir = fs::path(BROLVEK_BINARY_DIR) / "fonts";
    run.user_fonts_dir = dir / "fonts";
    run.encoder = EncoderChoice{};
    run.render_clip = std::move(render);
    return run;
  }

  // Writes a whole video as the clip's file, like the real render, and
  // remembers what it saw.
  rs::RenderClipFn writer() {
    return [this](const store::clip::Clip& clip, const rs::RenderStageInputs& in) -> error::Result<void> {
      // The stage may call this from several threads at once, and rendered, seen and preview_held
      // are shared between the calls.
      std::lock_guard lock(mutex);
      rendered.insert(clip.id);
      // Each call overwrites the last, so after a run of several clips this holds the inputs of
      // whichever was written last.
      seen = in;
      // Once false it stays false, so a single clip rendered without the hold is enough to fail
      // the later check.
      preview_held = preview_held && pipeline::preview::held_for_render();
      // A real video is copied because the stage checks the files it finds; a few bytes of text
      // would count as broken on the next run. Overwriting is needed where a broken file already
      // has the clip's name.
      fs::copy_file(proxy, in.clips_dir / (clip.id + ".mp4"), fs::copy_options::overwrite_existing);
      return {};
    };
  }

  std::vector<store::clip::Clip> clips() { return store::clip::list_for_job(db(), ids.job_id).value(); }
  fs::path clips_dir() { return dir / "clips" / ids.video_id; }

  // Read while the fixture is being built, which works because googletest makes a new fixture for
  // each test when that test is already the current one.
  fs::path dir = source_test::work_dir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::path proxy;
  PipelineConfig config;
  source_test::VideoJob ids;
  std::mutex mutex;
  std::set<std::string> rendered;
  rs::RenderStageInputs seen;
  bool preview_held = true;  // the background preview stepped aside for every clip
};

// With no clips the stage answers true, its sign for having had nothing to render, and still
// reports progress once, straight at 1.0, so a caller's bar ends full.
TEST_F(RenderStage, NoClipsIsSkippedWithoutAClipsFolder) {
  std::vector<double> fractions;
  auto ran = rs::run_render_stage(db(), run_for(writer()), [&](double f) { fractions.push_back(f); });
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_TRUE(*ran);
  EXPECT_THAT(fractions, testing::ElementsAre(1.0));
  EXPECT_FALSE(fs::exists(dir / "clips"));
}

// The three clips cover the three states a file can be in: whole, unreadable and absent. Only the
// last two may reach the render, while all three must end up marked with their path.
TEST_F(RenderStage, RendersOnlyMissingOrBrokenClipsAndMarksEveryFile) {
  source_test::add_clips(db(), ids, {{0, 300}, {300, 600}, {600, 900}});
  auto all = clips();
  fs::create_directories(clips_dir());
  fs::copy_file(proxy, clips_dir() / (all[0].id + ".mp4"));  // whole: kept
  std::ofstream(clips_dir() / (all[1].id + ".mp4")) << "cut short by a full disk";

  std::vector<double> fractions;
  std::mutex fm;
  auto ran = rs::run_render_stage(db(), run_for(writer()), [&](double f) {
    // Progress can be reported from the threads that render clips, so the vector needs its own
    // lock.
    std::lock_guard lock(fm);
    fractions.push_back(f);
  });
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_FALSE(*ran);
  EXPECT_EQ(rendered, (std::set<std::string>{all[1].id, all[2].id}));
  ASSERT_FALSE(fractions.empty());
  EXPECT_EQ(fractions.back(), 1.0);
  // The clips are read again from the database: the copies in all date from before the run. The
  // clip whose file was already there must be marked as well, although its render was never
  // called.
  for (const auto& clip : clips()) {
    EXPECT_EQ(clip.status, "rendered");
    EXPECT_EQ(clip.output_path, (clips_dir() / (clip.id + ".mp4")).string());
  }
  EXPECT_TRUE(preview_held);
  EXPECT_FALSE(pipeline::preview::held_for_render()) << "the preview goes on after the render";
  EXPECT_EQ(seen.proxy, proxy);
  EXPECT_EQ(seen.proxy_width, 320u);
  EXPECT_EQ(seen.output_size, (std::pair<std::uint32_t, std::uint32_t>{1080, 1920}));
  EXPECT_FALSE(seen.master);

  // Emptied so that anything found afterwards comes from the second run. With all three files
  // whole that run must call no render and answer true.
  rendered.clear();
  auto again = rs::run_render_stage(db(), run_for(writer()), nullptr);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_TRUE(rendered.empty());
}

// One encoder at a time, never more, though more threads run clips; the
// rest of a clip's work (here the check of its file) runs beside it, so the
// encoder is taken up by the next clip while the one before is checked.
TEST_F(RenderStage, EncodersSideBySideAreThePoolsAndChecksRunBesideThem) {
  source_test::add_clips(db(), ids, {{0, 300}, {300, 600}, {600, 900}, {900, 1200}});
  // encoding counts the callbacks now holding a slot, most is the highest value it reached, and
  // checking counts those past their encoding but not yet finished.
  std::atomic<int> encoding = 0, most = 0, checking = 0;
  std::atomic<bool> encoded_beside_a_check = false;
  auto render = [&](const store::clip::Clip& clip, const rs::RenderStageInputs& in) -> error::Result<void> {
    // Turns absent slots into a failed stage with a readable reason instead of a null dereference.
    if (!in.encoder_slots) return error::fail(error::render("no encoder slots"));
    in.encoder_slots->acquire();
    // Raises most to now without a lock. A failed exchange reloads seen with the current value, so
    // the loop ends either when the store succeeds or when another thread has already recorded
    // something as high.
    for (int now = ++encoding, seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    if (checking > 0) encoded_beside_a_check = true;
    // Encoding takes 60 ms and the work after it 150 ms, so the next clip has ample time to take
    // the slot while the previous one is still in its second part.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // Both counters change before the slot is released. Otherwise the next holder could count two
    // encoders at once, or look at checking before this clip had raised it.
    --encoding;
    ++checking;
    in.encoder_slots->release();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    --checking;
    fs::copy_file(proxy, in.clips_dir / (clip.id + ".mp4"), fs::copy_options::overwrite_existing);
    return {};
  };
  // One worker means one encoder slot, but the flag can turn true only if a second clip runs on
  // another thread, so the test fails if the variable limits the threads too.
  setenv("BROLVEK_RENDER_WORKERS", "1", 1);
  auto ran = rs::run_render_stage(db(), run_for(render), nullptr);
  unsetenv("BROLVEK_RENDER_WORKERS");
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_EQ(most, 1);
  EXPECT_TRUE(encoded_beside_a_check);
  for (const auto& clip : clips()) EXPECT_EQ(clip.status, "rendered");
}

// Covers two ways out: a render that returns an error, and a job cancelled before the stage
// starts. Neither may mark a clip as rendered.
TEST_F(RenderStage, FailureOrCancelEndsTheStageWithoutMarking) {
  source_test::add_clips(db(), ids, {{0, 300}, {300, 600}});
  auto failing = [](const store::clip::Clip&, const rs::RenderStageInputs&) -> error::Result<void> {
    return error::fail(error::render("encoder exploded"));
  };
  auto failed = rs::run_render_stage(db(), run_for(failing), nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), error::render("encoder exploded"));
  // The hold on the preview must be given back on the error path too, or the preview would stay
  // stopped after a failed render.
  EXPECT_FALSE(pipeline::preview::held_for_render());

  // The job is begun and cancelled before the run, so the stage meets the cancel at its start and
  // writer() must never be called, which the empty set confirms.
  ASSERT_TRUE(config::cancel::begin("job-render"));
  ASSERT_TRUE(config::cancel::cancel("job-render"));
  auto cancelled = rs::run_render_stage(db(), run_for(writer()), nullptr);
  config::cancel::clear_if_current("job-render");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), error::internal("aborted: interrupted"));
  EXPECT_TRUE(rendered.empty());
  for (const auto& clip : clips()) EXPECT_NE(clip.status, "rendered");
}

// The job is of the url kind and nothing has been downloaded, so no proxy exists. The error has to
// name the path where it was expected, built from the proxies folder and the video's id.
TEST_F(RenderStage, MissingProxyAndMissingConfiguration) {
  auto link = source_test::add_video_job(db(), "url", "https://example.test/v", 1.0);
  auto run = run_for(writer());
  run.video_id = link.video_id;
  run.job_id = link.job_id;
  auto missing = rs::run_render_stage(db(), run, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            error::render("proxy video not found: " + (dir / "proxies" / (link.video_id + ".mp4")).string()));

  // The proxy is still missing here, so getting the configuration error shows that the
  // configuration is looked at first. The message carries the job kind of the run, not the one in
  // the database.
  run.config = nullptr;
  run.job_kind = "transcribe";
  auto unconfigured = rs::run_render_stage(db(), run, nullptr);
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error(), error::internal("clip stage scheduled on a transcribe job"));
}

TEST_F(RenderStage, FullHdUsesTheOriginalAsMasterAndHdWhenItsPicturesCameFromIt) {
  // The original is taller than the proxy the earlier stage made.
  auto original = source_test::av_clip("master480.mp4", 640, 480, 25, 1.0);
  ids = source_test::add_video_job(db(), "file", original.string(), 1.0);
  // The job's source is the 640x480 original while its local path is the 320x240 proxy, so the
  // size the stage reports tells which of the two it measured.
  ASSERT_TRUE(store::video::set_local_path(db(), ids.video_id, proxy.string()));
  source_test::add_clips(db(), ids, {{0, 500}});
  // An unreadable ratio makes the output size fall back to that of the picture used, which is how
  // the size checks below tell master from proxy.
  config.layout.ratio = "not a ratio";

  config.layout.quality = RenderQuality::FullHd;
  ASSERT_TRUE(rs::run_render_stage(db(), run_for(writer()), nullptr));
  ASSERT_TRUE(seen.master);
  EXPECT_EQ(seen.master->path, original);
  EXPECT_EQ(seen.output_size, (std::pair<std::uint32_t, std::uint32_t>{640, 480}));  // the master's size

  // Without this the stage would keep the file of the run before and never call writer(), and seen
  // would still hold the old inputs.
  fs::remove_all(dir / "clips");
  config.layout.quality = RenderQuality::Hd;
  ASSERT_TRUE(rs::run_render_stage(db(), run_for(writer()), nullptr));
  EXPECT_FALSE(seen.master);
  EXPECT_EQ(seen.output_size, (std::pair<std::uint32_t, std::uint32_t>{320, 240}));  // the proxy's size

  // An HD run that read its pictures from the original renders from it too,
  // also once the proxy has been made meanwhile.
  for (const bool proxy_made : {false, true}) {
    SCOPED_TRACE(proxy_made ? "the proxy made meanwhile" : "before the proxy");
    fs::remove_all(dir / "clips");
    if (proxy_made) {
      fs::create_directories(dir / "proxies");
      fs::copy_file(proxy, dir / "proxies" / (ids.video_id + ".mp4"), fs::copy_options::overwrite_existing);
    }
    auto run = run_for(writer());
    // Hands the stage the proxy's measurements in place of the file. That alone makes an HD run
    // use the original as its master, where the HD run above, without it, had none.
    run.proxy_stand_in = clients::ffmpeg::probe_info(proxy.string()).value();
    ASSERT_TRUE(rs::run_render_stage(db(), run, nullptr));
    ASSERT_TRUE(seen.master);
    EXPECT_EQ(seen.master->path, original);
    // Until a file stands in the proxies folder the original serves as proxy as well, even though
    // set_local_path above named the small file. Once it is there, it is the proxy, while the
    // master stays the original.
    EXPECT_EQ(seen.proxy, proxy_made ? dir / "proxies" / (ids.video_id + ".mp4") : original);
    EXPECT_EQ(seen.output_size, (std::pair<std::uint32_t, std::uint32_t>{640, 480}));
  }
}

}  // namespace

namespace {

// A clip that cannot be rendered fails the stage with its reason (the run
// ends failed, not completed); the clips beside it still render and are
// marked, each failed clip keeps its own reason, and a run again renders only
// the ones that failed and forgets their reasons.
TEST_F(RenderStage, OneFailingClipFailsTheStageAndTheOthersAreMarked) {
  source_test::add_clips(db(), ids, {{0, 300}, {300, 600}, {600, 900}});
  auto all = clips();
  // Clips that are not made to fail go through the usual writer, so they leave a whole file and
  // show up in rendered.
  auto base = writer();
  // Captured by reference, so turning it off later repairs the same render for the second run.
  bool broken = true;
  const auto full_disk = error::io_errno(ENOSPC);
  const auto bad_filter = error::ffmpeg("Error while filtering: Invalid argument");
  auto render = [&](const store::clip::Clip& clip, const rs::RenderStageInputs& in) -> error::Result<void> {
    if (broken && clip.id == all[1].id) return error::fail(bad_filter);
    if (broken && clip.id == all[2].id) return error::fail(full_disk);
    return base(clip, in);
  };
  auto ran = rs::run_render_stage(db(), run_for(render), nullptr);
  ASSERT_FALSE(ran);
  // Both failures are kept, but the stage can return only one: that of the clip earlier in the
  // list, all[1], whichever thread failed first.
  EXPECT_EQ(ran.error(), bad_filter) << "the best clip's failure";
  const std::map<std::string, std::optional<error::AppError>> reasons = {
      {all[0].id, std::nullopt}, {all[1].id, bad_filter}, {all[2].id, full_disk}};
  // A failed clip stays at "detected" with no output path and carries its reason as the JSON of
  // the classified error. The rendered clip has no reason at all.
  for (const auto& clip : clips()) {
    SCOPED_TRACE(clip.id);
    EXPECT_EQ(clip.status, clip.id == all[0].id ? "rendered" : "detected");
    EXPECT_EQ(clip.output_path.has_value(), clip.id == all[0].id);
    const auto& reason = reasons.at(clip.id);
    EXPECT_EQ(clip.render_error, reason ? std::optional(error::to_json(error::classify(*reason))) : std::nullopt);
  }
  // Two reasons, each shown with its clip in the user's language.
  const auto shown = [&](std::size_t i) { return store::clip::to_json(clips()[i])["render_error"]; };
  EXPECT_TRUE(shown(0).is_null());
  EXPECT_EQ(shown(1)["message"], i18n::translate(error::classify(bad_filter).msg, i18n::current_locale()));
  EXPECT_EQ(shown(2)["message"], i18n::translate(error::classify(full_disk).msg, i18n::current_locale()));
  EXPECT_NE(shown(1)["message"], shown(2)["message"]);

  broken = false;
  // The first run put all[0] in this set. It has to be emptied to show that the second run leaves
  // that clip's whole file alone.
  rendered.clear();
  auto again = rs::run_render_stage(db(), run_for(render), nullptr);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(rendered, (std::set<std::string>{all[1].id, all[2].id}));
  for (const auto& clip : clips()) {
    EXPECT_EQ(clip.status, "rendered");
    // A successful render must remove the reason stored by the failed one, or a finished clip
    // would still show an error.
    EXPECT_FALSE(clip.render_error.has_value()) << clip.id;
  }
}

}  // namespace

// Real renders: the plan stand-in below builds what the per-clip render draws.
namespace {

using namespace domain::plan;

// The test's stand-in for the plan builder: a full-frame window per kept
// range, the b-roll in the top half, the song under the whole clip and the
// transcript's pages as captions.
std::optional<domain::plan::RenderPlan> simple_plan(const pipeline::render::PlanContext& ctx) {
  domain::plan::RenderPlan plan;
  plan.ratio = "9:16";
  std::vector<domain::time_range::TimeRange> kept;
  for (const auto& r : ctx.clip.segments) {
    domain::plan::PlanWindow full;
    full.frame = {0, 0, 1, 1};
    // Each kept range becomes one segment in source time, with the full frame as its first window.
    // B-roll windows are added behind it, so the segment keeps a picture outside the insert.
    domain::plan::PlanSegment seg{r.start_ms, r.end_ms, {full}};
    for (const auto& insert : ctx.clip.edit.broll) {
      domain::plan::PlanWindow top = full;
      top.frame = {0, 0, 1, 0.5};
      auto media = ctx.inputs.media.broll.find(insert.asset_id);
      // Falls back to 2x2 when the insert's asset was not among the measured ones, so a missing
      // entry does not read past the end of the map.
      domain::plan::Dims dims = media == ctx.inputs.media.broll.end() ? domain::plan::Dims{2, 2} : domain::plan::Dims{media->second.width, media->second.height};
      // The footage is placed from the start of the range and at_ms is ignored. For the range 200
      // to 800 with a 300 ms insert it runs from 200 to 500, in source time.
      top.broll = domain::plan::PlanBroll{insert.asset_id, domain::plan::BrollMedia::Footage, dims, r.start_ms, r.start_ms + insert.duration_ms,
                            {}, std::nullopt, false, {}};
      seg.windows.push_back(top);
    }
    plan.segments.push_back(seg);
    kept.push_back({r.start_ms, r.end_ms});
  }
  auto length = clip_length_ms(plan.segments);
  // No plan for a clip without length. The check comes before the music and captions, which would
  // otherwise span zero milliseconds.
  if (length <= 0) return std::nullopt;
  if (ctx.clip.edit.music_asset_id) plan.music.push_back({*ctx.clip.edit.music_asset_id, 0, length, 0, {}});
  if (ctx.inputs.transcript) {
    // Uses the ranges gathered beside the segments, so captions follow the cuts. A clip whose
    // ranges give no pages is left without a caption block rather than with an empty one.
    auto pages = pipeline::captions::build_pages(*ctx.inputs.transcript, kept, ctx.inputs.silences);
    if (!pages.empty()) {
      const auto& c = ctx.inputs.config->captions;
      plan.caption = domain::plan::PlanCaption{0, length, c.x, c.y, c.size, c.style, pages};
    }
  }
  return plan;
}

// The per-clip render of the program with simple_plan as its planner, so the tests using it
// exercise drawing, encoding and file handling with a plan they can predict.
rs::RenderClipFn real_render = [](const store::clip::Clip& clip, const rs::RenderStageInputs& in) {
  return pipeline::render::render_stage_clip(clip, in, simple_plan);
};

// Must run before the stage, for the same video id. All three words end by 800 ms, inside even a
// one-second video. A failing ASSERT here leaves only this helper and marks the test as failed;
// the caller goes on.
void write_transcript_for(const std::string& video_id) {
  pipeline::transcribe::Transcript transcript;
  transcript.segments.push_back({"", 0, 1000, {{"hello", 50, 250, 1}, {"there", 300, 500, 1}, {"world", 550, 800, 1}}});
  ASSERT_TRUE(config::artifacts::write_transcript(
      config::artifacts::video_artifact_path(video_id, config::artifacts::ArtifactKind::Transcript), transcript));
}

// Puts captions, a song, a watermark and rotated b-roll through a single run. Song and b-roll sit
// on different clips and the third clip has neither from this test, so one clip's inputs leaking
// into another would have somewhere to show.
TEST_F(RenderStage, ThreeCaptionedClipsWithMusicWatermarkAndRotatedBroll) {
  write_transcript_for(ids.video_id);
  auto song = source_test::fixture("render-song.m4a", {"-f", "lavfi", "-i", "sine=frequency=220:duration=3", "-c:a", "aac"});
  auto plain = source_test::av_clip("render-broll-plain.mp4", 320, 180, 25, 1.0);
  // Copying the streams and setting only the tag leaves 320x180 pixels stored but shown as
  // 180x320, the size the last checks of this test ask for.
  auto rotated = source_test::fixture("render-broll-rotated.mp4",
                                      {"-i", plain.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
  auto logo = source_test::fixture("render-logo.png", {"-f", "lavfi", "-i", "color=c=red:s=64x32:d=1", "-frames:v", "1"});
  auto song_asset = store::asset::insert(db(), {store::asset::AssetKind::Song, "song", song.string(), {}, {}, false});
  auto broll_asset = store::asset::insert(db(), {store::asset::AssetKind::Footage, "b", rotated.string(), {}, {}, false});
  ASSERT_TRUE(song_asset && broll_asset);
  config.branding.watermark_path = logo.string();
  // Three overlapping stretches of 600 ms within the one-second proxy; the 0.6 s expected of each
  // output is their length.
  source_test::add_clips(db(), ids, {{0, 600}, {200, 800}, {400, 1000}});
  auto all = store::clip::list_for_job(db(), ids.job_id).value();
  auto edit = [&](const std::string& id, const std::string& json) {
    // The row is changed directly and before the run, so the stage reads the new edit with the
    // clip.
    ASSERT_TRUE(db().lock().execute("UPDATE clip SET edit = ?1 WHERE id = ?2", json, id));
  };
  edit(all[0].id, R"({"music_asset_id":")" + song_asset->id + R"(","color_effect":"","sfx":false,"broll":[],"emphasis_ms":[]})");
  edit(all[1].id, R"({"music_asset_id":null,"color_effect":"","sfx":false,"broll":[{"asset_id":")" + broll_asset->id +
                      R"(","at_ms":0,"duration_ms":300}],"emphasis_ms":[]})");

  auto ran = rs::run_render_stage(db(), run_for(real_render), nullptr);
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
    EXPECT_NEAR(info->duration_secs, 0.6, 0.15);
    EXPECT_EQ(info->audio_codec, "aac");
    EXPECT_TRUE(store::clip::get_plan(db(), clip.id).value());  // the plan was stored
    // Nothing under the clip's dot-prefixed name may be left beside the finished file.
    EXPECT_FALSE(fs::exists(dir / "clips" / ids.video_id / ("." + clip.id)));
  }
  // The rotated b-roll is measured as shown: 180 wide, 320 high.
  auto media = pipeline::render::broll_media(db(), broll_asset->id);
  ASSERT_TRUE(media);
  EXPECT_EQ(media->width, 180u);
  EXPECT_EQ(media->height, 320u);
}

// A clip file an earlier run left counts only when it is whole and as long as
// its stored plan: one whose end never reached the disk, or a whole video of
// another length, is rendered again.
TEST_F(RenderStage, ARenderedFileThatIsNotWholeIsRenderedAgain) {
  source_test::add_clips(db(), ids, {{0, 800}});
  const auto id = clips().at(0).id;
  // The first run does more than make the file: it stores the plan whose 800 ms the later runs
  // measure the file against.
  ASSERT_TRUE(rs::run_render_stage(db(), run_for(real_render), nullptr));
  const fs::path file = clips_dir() / (id + ".mp4");
  const fs::path good = dir / "good.mp4";
  // An untouched copy kept under another name, from which each case can start afresh.
  fs::copy_file(file, good);
  const auto short_video = source_test::av_clip("render-short.mp4", 320, 240, 25, 0.3);

  const std::pair<const char*, std::function<void()>> cases[] = {
      {"tail cut off", [&] { fs::resize_file(file, fs::file_size(good) * 2 / 3); }},
      {"another length", [&] { fs::copy_file(short_video, file, fs::copy_options::overwrite_existing); }},
  };
  for (const auto& [name, spoil] : cases) {
    SCOPED_TRACE(name);
    // Every case begins with the whole file, so a case cannot pass because of damage left by the
    // one before.
    fs::copy_file(good, file, fs::copy_options::overwrite_existing);
    spoil();
    auto ran = rs::run_render_stage(db(), run_for(real_render), nullptr);
    ASSERT_TRUE(ran) << error::display(ran.error());
    EXPECT_FALSE(*ran);  // not skipped: the clip was rendered again
    auto info = clients::ffmpeg::probe_info(file.string());
    ASSERT_TRUE(info);
    // The tolerance tells a new render from both spoiled files: the replacement lasts 0.3 s, far
    // from 0.8.
    EXPECT_NEAR(info->duration_secs, 0.8, 0.05);
  }
  // The whole file is kept.
  auto again = rs::run_render_stage(db(), run_for(real_render), nullptr);
  // Nothing spoils the file after the last case, so this run must find it whole, match it with its
  // plan and render nothing. It guards against a check so strict that it would reject good files.
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

// A real render that refuses one clip's range: the stage names that clip's
// reason and the other clip is rendered and marked.
TEST_F(RenderStage, AClipTheRenderRefusesFailsTheStageBesideARenderedOne) {
  // The second range starts and ends at 500, so its length is 0, while the first is an ordinary
  // clip of 800 ms.
  source_test::add_clips(db(), ids, {{0, 800}, {500, 500}});
  auto ran = rs::run_render_stage(db(), run_for(real_render), nullptr);
  ASSERT_FALSE(ran);
  for (const auto& clip : clips()) {
    // Clips are told apart by their range, not by their place in the list, so the checks hold in
    // whatever order the database returns them.
    const bool empty = clip.segments.at(0).start_ms == clip.segments.at(0).end_ms;
    SCOPED_TRACE(empty ? "zero length" : "whole");
    if (empty) {
      EXPECT_EQ(ran.error(), error::render("clip " + clip.id + " has zero duration"));
    }
    EXPECT_EQ(clip.status, empty ? "detected" : "rendered");
    // The refused clip must leave no file under its final name, since a later run looks there to
    // decide what is already done.
    EXPECT_EQ(fs::exists(clips_dir() / (clip.id + ".mp4")), !empty);
  }
}

// The last second is found from the end the file states, so a clip shorter
// than a second is decoded whole and a cut-off tail still fails.
TEST_F(RenderStage, TheLastSecondDecodesWhateverTheLength) {
  // At 0.3 s there is no full second to step back over, the case where a fixed step from the end
  // would land before the start.
  const auto short_video = source_test::av_clip("last-second-short.mp4", 320, 240, 25, 0.3);
  const auto long_video = source_test::av_clip("last-second-long.mp4", 320, 240, 25, 3.0);
  // Its index first, as a render's is: the cut leaves it readable but short of its last frames.
  const fs::path cut = dir / "last-second-cut.mp4";
  ASSERT_TRUE(clients::ffmpeg_run::run_ffmpeg(
      {"-v", "error", "-i", long_video.string(), "-c", "copy", "-movflags", "+faststart", cut.string()}, 0, {}));
  // About a third of the bytes are dropped from the end. For a three-second video that removes
  // much of its last second.
  fs::resize_file(cut, fs::file_size(cut) * 2 / 3);
  // The probe must still succeed. Only then does the failure expected below come from decoding the
  // end and not from a file that cannot be opened.
  ASSERT_TRUE(clients::ffmpeg::probe_info(cut.string()));
  EXPECT_TRUE(pipeline::media_check::decodes_last_second(short_video));
  EXPECT_TRUE(pipeline::media_check::decodes_last_second(long_video));
  EXPECT_FALSE(pipeline::media_check::decodes_last_second(cut));
  // A file that does not exist gives the same plain false as a damaged one.
  EXPECT_FALSE(pipeline::media_check::decodes_last_second(dir / "missing.mp4"));
}

// The stage's progress used to move only as a clip's file was done, so a
// run of many clips stood still at the stage's first figure for most of it.
TEST_F(RenderStage, ProgressRisesWhileTheClipsRenderNotOnlyWhenOneEnds) {
  proxy = source_test::av_clip("proxy240-4s.mp4", 320, 240, 25, 4.0);
  ids = source_test::add_video_job(db(), "file", proxy.string(), 4.0);
  // Both clips take the full four seconds, long enough for the encoders to report several times
  // before either is done.
  source_test::add_clips(db(), ids, {{0, 4000}, {0, 4000}});
  std::mutex fm;
  std::vector<double> fractions;
  std::optional<std::size_t> seen_before_a_clip_ended;
  auto run = run_for([&](const store::clip::Clip& clip, const rs::RenderStageInputs& in) {
    auto done = real_render(clip, in);
    // Taken only after the render has returned. The progress callback needs the same lock, so
    // holding it during the render would block the very reports being counted.
    std::lock_guard lock(fm);
    // Only the first clip to finish records the count; by the time the second ends, the first
    // one's completion may have moved the progress too.
    if (!seen_before_a_clip_ended) seen_before_a_clip_ended = fractions.size();
    return done;
  });
  auto ran = rs::run_render_stage(db(), run, [&](double f) {
    std::lock_guard lock(fm);
    fractions.push_back(f);
  });
  ASSERT_TRUE(ran) << error::display(ran.error());
  ASSERT_TRUE(seen_before_a_clip_ended);
  EXPECT_GE(*seen_before_a_clip_ended, 2u) << "progress moved only as a clip ended";
  // Two clips report into one figure, possibly from different threads, and it must still never go
  // back. Equal neighbours are allowed.
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end())) << testing::PrintToString(fractions);
  ASSERT_FALSE(fractions.empty());
  EXPECT_GT(fractions.front(), 0.0);
  EXPECT_EQ(fractions.back(), 1.0);
  for (const auto& clip : clips()) EXPECT_EQ(clip.status, "rendered");
}

// Before the proxy is made, a Full HD clip takes its picture and its sound
// from the original's stretch, on the proxy's timeline: a beep 2 s into the
// original, in a run kept from 1 s, sounds 1 s into a clip from 0 s.
TEST_F(RenderStage, BeforeTheProxyTheOriginalGivesPictureAndSound) {
  // The sound is silent except for a 1000 Hz tone between 2.0 and 2.2 s. The commas inside the
  // expression are escaped because a bare comma would end the filter.
  const auto original = source_test::fixture(
      "beep_at_2s_480.mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=640x480:rate=25:duration=3", "-f", "lavfi", "-i",
       "aevalsrc=if(between(t\\,2\\,2.2)\\,0.9*sin(2*PI*1000*t)\\,0):s=48000:d=3", "-c:v", "libx264", "-preset",
       "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
  ids = source_test::add_video_job(db(), "file", original.string(), 3.0);
  source_test::add_clips(db(), ids, {{0, 1500}});
  // The kept run starts 1 s into the original, so the clip's 0 to 1500 ms is 1.0 to 2.5 s there.
  // The beep at 2.0 s therefore falls at 2.0 - 1.0 = 1.0 s in the clip.
  config.range = {1.0, 3.0};
  config.layout.quality = RenderQuality::FullHd;
  auto run = run_for(real_render);
  // Describes a proxy that does not exist yet. This local hides the fixture's path of the same
  // name for the rest of the test. Its two seconds match the kept run from 1 to 3 s.
  clients::ffmpeg::ProbeInfo proxy;
  proxy.width = 320;
  proxy.height = 240;
  proxy.fps = 25;
  proxy.duration_secs = 2.0;
  run.proxy_stand_in = proxy;
  rs::RenderStageInputs used;
  // Replaces the render given to run_for so the inputs can be kept before the real render uses
  // them. The job has one clip, so no lock is needed for used.
  run.render_clip = [&](const store::clip::Clip& clip, const rs::RenderStageInputs& in) {
    used = in;
    return real_render(clip, in);
  };
  auto ran = rs::run_render_stage(db(), run, nullptr);
  ASSERT_TRUE(ran) << error::display(ran.error());
  ASSERT_TRUE(used.master);
  EXPECT_EQ(used.proxy, original);
  EXPECT_NEAR(used.proxy_offset_s, 1.0, 0.05);
  EXPECT_EQ(used.proxy_width, 320u);

  const auto clip = clips().at(0);
  ASSERT_TRUE(clip.output_path);
  // Decodes the clip's sound to raw mono samples, 8000 a second and two bytes each with the low
  // byte first, which lets a byte position be turned into a time.
  auto sound = clients::ffmpeg::run_captured(
      "/usr/bin/ffmpeg", {"-v", "error", "-nostdin", "-i", *clip.output_path, "-ac", "1", "-ar", "8000", "-f", "s16le", "-"},
      60'000);
  ASSERT_TRUE(sound && sound->success());
  // Stays at -1 when no sample is loud enough, so a silent clip fails the last check instead of
  // passing as a beep at 0.
  double onset = -1;
  for (std::size_t i = 0; i + 1 < sound->out.size(); i += 2) {
    // The bytes go through unsigned char first. A plain char may be negative, and its sign bits
    // would then spoil the high byte when the two are joined.
    const auto sample = static_cast<std::int16_t>(static_cast<unsigned char>(sound->out[i]) |
                                                  (static_cast<unsigned char>(sound->out[i + 1]) << 8));
    // The threshold is about a quarter of full scale, well under the tone's 0.9 and high enough to
    // pass over faint coding noise. A first hit at byte 16000 is sample 8000, which is 1.0 s.
    if (std::abs(sample) > 8000) {
      onset = static_cast<double>(i / 2) / 8000.0;
      break;
    }
  }
  EXPECT_NEAR(onset, 1.0, 0.05);
}

// Two people in the picture: person 1 on the left is seen longer, person 2 on
// the right is the one speaking. The stage's own plan builder must follow the
// speaker, caption the words and show the b-roll insert.
TEST_F(RenderStage, TheStagePlanFollowsWhoSpeaksWithCaptionsAndBroll) {
  ids = source_test::add_video_job(db(), "file", source_test::av_clip("proxy240-3s.mp4", 320, 240, 25, 3.0).string(), 3.0);
  write_transcript_for(ids.video_id);
  // One face standing still, with a point every 100 ms up to and including until. Ending at 3000
  // gives 31 points and at 2900 gives 30, which is all that makes person 1 the longer seen.
  auto face_at = [](std::uint64_t id, float left, std::int64_t until) {
    pipeline::faces::FaceTrack t;
    t.id = id;
    t.person_id = id;
    for (std::int64_t ms = 0; ms <= until; ms += 100) t.path.push_back({ms, {left, 0.3f, 0.1f, 0.2f}});
    return t;
  };
  ASSERT_TRUE(pipeline::faces::write_faces(ids.video_id, {face_at(1, 0.1f, 3000), face_at(2, 0.8f, 2900)}, {{0, 3000}}));
  std::vector<pipeline::active_speaker::SpeakerScore> talking;
  // Scores exist for person 2 only, one every 40 ms, all at 0.9, so the speaker is beyond doubt
  // and disagrees with who is seen longest.
  for (std::int64_t ms = 0; ms <= 2900; ms += 40) talking.push_back({ms, 0.9f});
  ASSERT_TRUE(pipeline::active_speaker::write_analysis(ids.video_id, {{2, 2, talking, 0.9f}}, {{0, 3000}}));
  auto plain = source_test::av_clip("render-broll-plan.mp4", 320, 180, 25, 1.0);
  auto broll_asset = store::asset::insert(db(), {store::asset::AssetKind::Footage, "b", plain.string(), {}, {}, false});
  ASSERT_TRUE(broll_asset);
  source_test::add_clips(db(), ids, {{0, 3000}});
  auto clip = store::clip::list_for_job(db(), ids.job_id).value().at(0);
  ASSERT_TRUE(db().lock().execute("UPDATE clip SET edit = ?1 WHERE id = ?2",
                                  R"({"music_asset_id":null,"color_effect":"","sfx":false,"broll":[{"asset_id":")" +
                                      broll_asset->id + R"(","at_ms":1000,"duration_ms":1000}],"emphasis_ms":[]})",
                                  clip.id));

  // Unlike the tests above, this hands the render the stage's own plan builder, so the stored plan
  // is the thing under test.
  auto staged = [](const store::clip::Clip& c, const rs::RenderStageInputs& in) {
    return pipeline::render::render_stage_clip(c, in, pipeline::render::build_stage_plan);
  };
  auto ran = rs::run_render_stage(db(), run_for(staged), nullptr);
  ASSERT_TRUE(ran) << error::display(ran.error());
  auto plan = store::clip::get_plan(db(), clip.id).value();
  ASSERT_TRUE(plan);
  ASSERT_FALSE(plan->segments.empty());
  const auto& first = plan->segments.front().windows.front();
  // The speaker's face starts at 0.8 of the width and the other at 0.1, so a centre beyond 0.6 can
  // only mean the right-hand person was followed.
  EXPECT_GT(first.src.cx, 0.6) << "the camera should start on the speaker at the right";
  ASSERT_TRUE(plan->caption.has_value());
  EXPECT_FALSE(plan->caption->pages.empty());
  bool shows_broll = false;
  // Searches all windows of all segments, because the insert starts at 1000 ms and need not be in
  // the first segment.
  for (const auto& seg : plan->segments)
    for (const auto& w : seg.windows) shows_broll = shows_broll || (w.broll && w.broll->asset_id == broll_asset->id);
  EXPECT_TRUE(shows_broll);
  auto info = clients::ffmpeg::probe_info(*store::clip::list_for_job(db(), ids.job_id).value().at(0).output_path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->height, 1920u);

  // The same build by hand gives the stored plan; without the speaking scores
  // it follows the longest-seen person, on the left.
  clip = store::clip::list_for_job(db(), ids.job_id).value().at(0);  // with its b-roll
  // Fills by hand what the stage would set for a clip. load_shared_inputs then adds the faces and
  // speaking scores from the files written above, so it has to follow the lines that set the
  // database and sizes.
  rs::RenderStageInputs in;
  in.db = &db();
  in.config = &config;
  in.proxy_width = 320;
  in.proxy_height = 240;
  in.output_size = {1080, 1920};
  pipeline::render::load_shared_inputs(in, db(), ids.video_id, {clip}, fs::path(BROLVEK_BINARY_DIR) / "fonts",
                                       dir / "fonts");
  ASSERT_TRUE(in.faces && in.speaker);
  pipeline::render::PlanContext context{
      clip, in,
      pipeline::faces::build_follow_paths(in.faces->tracks, clip.start_ms, clip.end_ms, in.shot_cuts,
                                          pipeline::faces::gap_tolerance_ms(in.faces->sample_fps))};
  // The plans are compared in serialized form, which covers every stored field at once and names
  // the first difference in the failure text.
  EXPECT_EQ(domain::plan::serialize_render_plan(*pipeline::render::build_stage_plan(context)).value(), domain::plan::serialize_render_plan(*plan).value());
  // Removing the scores must change the outcome with all else equal. The same context is used
  // again, so the check counts on it referring to in and not to a copy.
  in.speaker.reset();
  auto unscored = pipeline::render::build_stage_plan(context);
  ASSERT_TRUE(unscored);
  EXPECT_LT(unscored->segments.front().windows.front().src.cx, 0.4);
}

// A clip of Get Clips and the same plan exported from the editor make one
// render job: the same sounds at the same gains under the same voice level,
// the same logo and frame. A b-roll heard with its sound sits under the voice
// with no song in the run, as it does in an export.
TEST_F(RenderStage, TheStageAndTheExportResolveOnePlanAlike) {
  proxy = source_test::av_clip("proxy240-3s.mp4", 320, 240, 25, 3.0);
  ids = source_test::add_video_job(db(), "file", proxy.string(), 3.0);
  const auto video_peaks = config::artifacts::video_artifact_path(ids.video_id, config::artifacts::ArtifactKind::Peaks);
  fs::create_directories(video_peaks.parent_path());
  // Every level entry is -20, so the voice level must come out at -20 whichever part of the video
  // is measured, and both routes can be held to a known figure.
  ASSERT_TRUE(pipeline::peaks::write_peaks(video_peaks, {std::vector<float>(300, 0.5f), std::vector<float>(300, -20.0f), 48000, 10}));
  auto song = source_test::fixture("resolve-song.m4a", {"-f", "lavfi", "-i", "sine=frequency=220:duration=2", "-c:a", "aac"});
  auto logo = source_test::fixture("resolve-logo.png", {"-f", "lavfi", "-i", "color=c=red:s=64x32:d=1", "-frames:v", "1"});
  auto broll = source_test::av_clip("resolve-broll.mp4", 320, 180, 25, 1.0);
  auto song_asset = store::asset::insert(db(), {store::asset::AssetKind::Song, "song", song.string(), {}, {}, false});
  auto broll_asset = store::asset::insert(db(), {store::asset::AssetKind::Footage, "b", broll.string(), {}, {}, false});
  ASSERT_TRUE(song_asset && broll_asset);
  // Only the inner part of the JSON object: each case puts the music field and opening brace in
  // front and the closing brace behind.
  const std::string with_broll = R"("color_effect":"","sfx":false,"broll":[{"asset_id":")" + broll_asset->id +
                                 R"(","at_ms":1000,"duration_ms":1000}],"emphasis_ms":[])";
  struct Case {
    const char* name;
    std::string edit;
    bool branded;
  } cases[] = {
      {"b-roll sound, no song", R"({"music_asset_id":null,)" + with_broll + "}", false},
      {"a song, b-roll sound and a logo", R"({"music_asset_id":")" + song_asset->id + R"(",)" + with_broll + "}", true},
  };
  source_test::add_clips(db(), ids, {{0, 3000}});
  const auto id = clips().at(0).id;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in both directions, since config is shared by the two rounds and a logo from one must
    // not stay for the other.
    config.branding.watermark_path = c.branded ? std::optional<std::string>(logo.string()) : std::nullopt;
    ASSERT_TRUE(db().lock().execute("UPDATE clip SET edit = ?1 WHERE id = ?2", c.edit, id));
    // Read after the update, because the plan is built from the edit carried by this object and
    // not from the row.
    const auto clip = clips().at(0);
    rs::RenderStageInputs in;
    in.db = &db();
    in.config = &config;
    in.proxy = proxy;
    in.proxy_width = 320;
    in.proxy_height = 240;
    in.proxy_fps = 25;
    in.output_size = {1080, 1920};
    pipeline::render::load_shared_inputs(in, db(), ids.video_id, {clip}, fs::path(BROLVEK_BINARY_DIR) / "fonts",
                                         dir / "fonts");
    auto plan = pipeline::render::build_stage_plan({clip, in, {}});
    ASSERT_TRUE(plan);
    // Makes sure the b-roll's sound is really part of the plan. Without it the level comparisons
    // below could agree on nothing.
    ASSERT_EQ(pipeline::render::audible_broll(*plan), std::vector<std::string>{broll_asset->id});
    // The logo is offered to the export in both rounds. In the unbranded one the watermark lists
    // must still be empty and equal, so a logo on offer alone may not put one into the job.
    auto exported = pipeline::render::export_inputs(db(), dir, clip.id, *plan, [&] {
      return error::Result<std::vector<std::string>>{std::vector<std::string>{logo.string()}};
    });
    ASSERT_TRUE(exported) << error::display(exported.error());

    // One plan is resolved twice, once with the stage's source and media and once with the
    // export's, so any difference in the results comes from how those inputs were gathered.
    const auto staged = pipeline::render::resolve_render_job(*plan, pipeline::render::stage_source(in), in.media);
    const auto edited = pipeline::render::resolve_render_job(*plan, exported->source, exported->media);
    ASSERT_TRUE(staged.voice_level);
    EXPECT_NEAR(*staged.voice_level, -20.0, 0.01);
    EXPECT_EQ(staged.voice_level, edited.voice_level);
    ASSERT_EQ(staged.broll_levels.size(), 1u);
    EXPECT_EQ(staged.broll_levels, edited.broll_levels);
    ASSERT_EQ(staged.music.size(), edited.music.size());
    EXPECT_EQ(staged.music.size(), c.branded ? 1u : 0u);
    // The sizes were asserted equal first, which makes it correct to index both lists with one
    // counter. In the case without a song the loop does not run.
    for (std::size_t i = 0; i < staged.music.size(); ++i) {
      EXPECT_EQ(staged.music[i].path, edited.music[i].path);
      EXPECT_DOUBLE_EQ(staged.music[i].gain_db, edited.music[i].gain_db);
      EXPECT_NE(staged.music[i].gain_db, pipeline::music::kDefaultGainDb);  // levelled, not the default
    }
    EXPECT_EQ(staged.watermarks.size(), c.branded ? 1u : 0u);
    EXPECT_EQ(staged.watermarks, edited.watermarks);
    EXPECT_EQ(std::pair(staged.output_width, staged.output_height), std::pair(edited.output_width, edited.output_height));
    EXPECT_EQ(staged.source_path, edited.source_path);
  }
}

// One frame at `at_secs`, shrunk to 45x80 grey: enough to tell a picture from
// its crop or its upside-down copy.
std::vector<std::uint8_t> small_grey_frame(const fs::path& file, double at_secs) {
  auto run = clients::ffmpeg::run_captured(
      "/usr/bin/ffmpeg", {"-v", "error", "-nostdin", "-ss", std::to_string(at_secs), "-i", file.string(), "-frames:v",
                          "1", "-vf", "scale=45:80:flags=area", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"},
      60'000);
  // A failed decode gives an empty vector, which mean_abs_difference then treats as the worst
  // match.
  if (!run || !run->success()) return {};
  return {run->out.begin(), run->out.end()};
}

double mean_abs_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // 255 is the largest difference two grey bytes can have, so an empty or wrongly sized frame
  // fails every "less than 12" check and never divides by zero.
  if (a.empty() || a.size() != b.size()) return 255;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / static_cast<double>(a.size());
}

// A phone video: the upright 9:16 picture (the portrait between a red band at
// the top and a blue one at the bottom) stored on its side with a display
// rotation, as phones record. Stored 640x360 it is copied into the proxy;
// stored 1280x720 it is transcoded. Either way the 9:16 clip shows the whole
// upright picture, not a strip of it enlarged.
TEST_F(RenderStage, PortraitPhoneVideoFillsTheClipUpright) {
  // Builds a 360x640 picture: the square portrait placed at row 140, red over rows 0 to 63 and
  // blue over rows 576 to 639. Red and blue turn into different greys, so a picture standing on
  // its head does not match.
  const auto upright = source_test::fixture(
      "phone-upright.png",
      {"-i", analysis_fixture::kPortrait, "-vf",
       "scale=360:360,pad=360:640:0:140:color=0x808080,drawbox=x=0:y=0:w=360:h=64:color=red:t=fill,"
       "drawbox=x=0:y=576:w=360:h=64:color=blue:t=fill",
       "-frames:v", "1"});
  const auto reference = small_grey_frame(upright, 0);
  // One byte for each pixel of 45x80, 3600 in all. Checked first, since an empty reference would
  // make every later comparison fail for the wrong reason.
  ASSERT_EQ(reference.size(), 45u * 80u);
  struct Case {
    const char* name;
    const char* stored_size;
    bool copied;
  };
  for (const Case& c : {Case{"phone640", "640:360", true}, Case{"phone1280", "1280:720", false}}) {
    SCOPED_TRACE(c.name);
    // transpose=clock lays the upright picture on its side, which swaps 360x640 into 640x360
    // before it is scaled to the stored size. The rotation tag added next is what sets it upright
    // again in a player.
    auto stored = source_test::fixture(
        std::string(c.name) + "-stored.mp4",
        {"-loop", "1", "-framerate", "25", "-t", "2", "-i", upright.string(), "-f", "lavfi", "-i",
         "sine=frequency=300:duration=2", "-vf", std::string("transpose=clock,scale=") + c.stored_size, "-c:v",
         "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
    auto phone = source_test::fixture(std::string(c.name) + ".mp4",
                                      {"-i", stored.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
    // Checks the fixture itself: if tag and transpose did not cancel out, the render would be
    // blamed for a picture that was never upright.
    ASSERT_LT(mean_abs_difference(small_grey_frame(phone, 1), reference), 12) << "the fixture must play upright";

    ids = source_test::add_video_job(db(), "file", phone.string(), 2.0);
    ASSERT_TRUE(pipeline::source::run_source_prep(db(), ids.video_id, {0, 2}, dir / "proxies", dir / "downloads", 720, nullptr));
    const fs::path made = dir / "proxies" / (ids.video_id + ".mp4");
    auto proxy_info = clients::ffmpeg::probe_info(made.string());
    ASSERT_TRUE(proxy_info);
    // A copied stream keeps its rotation tag, while a transcoded one has its pixels turned and
    // needs none. Either way the probed width is the smaller side, as the next check asks.
    EXPECT_EQ(proxy_info->rotation != 0, c.copied);
    EXPECT_LT(proxy_info->width, proxy_info->height);

    source_test::add_clips(db(), ids, {{0, 2000}});
    auto staged = [](const store::clip::Clip& clip, const rs::RenderStageInputs& in) {
      return pipeline::render::render_stage_clip(clip, in, pipeline::render::build_stage_plan);
    };
    auto ran = rs::run_render_stage(db(), run_for(staged), nullptr);
    ASSERT_TRUE(ran) << error::display(ran.error());
    auto out = store::clip::list_for_job(db(), ids.job_id).value().at(0).output_path;
    ASSERT_TRUE(out);
    auto info = clients::ffmpeg::probe_info(*out);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, 1080u);
    EXPECT_EQ(info->height, 1920u);
    // The same comparison, with the same limit, as for the fixture. A crop, a stretched strip or a
    // picture turned the wrong way would move the bands and the face and raise the average.
    EXPECT_LT(mean_abs_difference(small_grey_frame(*out, 1), reference), 12);
  }
}

// One encoder: the second clip waits for it beside the first; the cancel
// stops it before or while it encodes.
TEST_F(RenderStage, CancelBetweenClipsStopsTheStage) {
  source_test::add_clips(db(), ids, {{0, 400}, {400, 800}});
  // Atomic because clips can be in this callback on more threads than there are encoders, even
  // with the single worker set below.
  std::atomic<int> rendered = 0;
  auto render = [&](const store::clip::Clip& clip, const rs::RenderStageInputs& in) -> error::Result<void> {
    auto done = pipeline::render::render_stage_clip(clip, in, simple_plan);
    // Counts successes only. The second clip may already be inside its render when the cancel
    // arrives and then returns an error, which must not be counted.
    rendered += done.has_value();
    // Done after the render returns, so whichever clip finishes first keeps its result and its
    // file while the job is cancelled for the other.
    if (config::cancel::current()) (void)config::cancel::cancel(*config::cancel::current());  // after the first clip
    return done;
  };
  auto run = run_for(render);
  setenv("BROLVEK_RENDER_WORKERS", "1", 1);
  ASSERT_TRUE(config::cancel::begin("job-cancel-between"));
  auto ran = rs::run_render_stage(db(), run, nullptr);
  // Cleared before the checks, since a failing ASSERT would leave the cancelled job and the
  // variable behind for the tests that follow.
  config::cancel::clear_if_current("job-cancel-between");
  unsetenv("BROLVEK_RENDER_WORKERS");
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), error::internal("aborted: interrupted")) << error::display(ran.error());
  EXPECT_EQ(rendered, 1);
  auto all = store::clip::list_for_job(db(), ids.job_id).value();
  int files = 0;
  // Counts files without asking which clip they belong to, as either may get the encoder first.
  // One file means the stopped clip left nothing under its final name.
  for (const auto& clip : all) files += fs::exists(dir / "clips" / ids.video_id / (clip.id + ".mp4"));
  EXPECT_EQ(files, 1);
}

}  // namespace
