// The Full HD master: the check against the proxy, the size and frame-rate
// texts, finding or fetching the master, and the shared probes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "config/cancel.hpp"
#include "pipeline/master.hpp"
#include "source_support.hpp"
#include "store/clip.hpp"
#include "store/video.hpp"
#include "support/temp_db.hpp"

namespace {

namespace master = pipeline::master;
namespace fs = std::filesystem;
using clients::ffmpeg::ProbeInfo;
using master::MasterMismatch;
using master::MasterSource;
using testing::HasSubstr;

// Describes a file without making one. The defaults of 60 s and 30 fps equal the proxy's in the
// tests below, so a case differs only in what it names.
ProbeInfo video(std::uint32_t w, std::uint32_t h, double secs = 60, double fps = 30) {
  ProbeInfo p;
  p.width = w;
  p.height = h;
  p.duration_secs = secs;
  p.fps = fps;
  return p;
}

// Takes the probe by value and returns the changed copy, so that one field can be altered inside
// the table of cases.
template <class F>
ProbeInfo with(ProbeInfo p, F change) {
  change(p);
  return p;
}

TEST(CheckMaster, ReasonsInOrder) {
  // The height limit follows from 720 lines: a master needs more than a tenth extra, so 792 is
  // refused and 793 passes. The shape is 1.778. 1920x1088 is 1.765 and close enough, while
  // 1440x1080 is 1.333 and is not.
  const ProbeInfo proxy = video(1280, 720);
  struct Case {
    const char* what;
    ProbeInfo master;
    // True for the user's own file, false for a download. A download must match the proxy's length
    // in both directions, but an original may run longer.
    bool original;
    // Where the proxy starts within the original, in seconds. From 30 on, a 95 s file still has 65
    // s for the 60 s proxy, but an 85 s file has only 55 s.
    double offset;
    std::optional<MasterMismatch> expected;
  };
  // Against the 60 s proxy, 59.2 s passes and 58.9 s is too short, so the tolerance lies between
  // 0.8 and 1.1 s. A duration of 0 means unknown and skips the comparison. The transfer names are
  // compared with their letter case, which is why the capital spelling is not taken for HDR.
  const Case cases[] = {
      {"full hd", video(1920, 1080), false, 0, std::nullopt},
      {"portrait", video(1080, 1920), false, 0, MasterMismatch::AspectRatio},
      {"792 lines", video(1408, 792), false, 0, MasterMismatch::NotTaller},
      {"793 lines", video(1410, 793), false, 0, std::nullopt},
      {"zero height", video(1920, 0), false, 0, MasterMismatch::UnreadableDimensions},
      {"sar 1.005", with(video(1920, 1080), [](auto& p) { p.sample_aspect_ratio = 1.005; }), false, 0, std::nullopt},
      {"sar 1.01", with(video(1920, 1080), [](auto& p) { p.sample_aspect_ratio = 1.01; }), false, 0,
       MasterMismatch::NonSquarePixels},
      {"1088 lines", video(1920, 1088), false, 0, std::nullopt},
      {"4:3", video(1440, 1080), false, 0, MasterMismatch::AspectRatio},
      {"pq", with(video(1920, 1080), [](auto& p) { p.color_transfer = "smpte2084"; }), false, 0, MasterMismatch::Hdr},
      {"hlg", with(video(1920, 1080), [](auto& p) { p.color_transfer = "arib-std-b67"; }), false, 0,
       MasterMismatch::Hdr},
      {"capital PQ", with(video(1920, 1080), [](auto& p) { p.color_transfer = "SMPTE2084"; }), false, 0,
       std::nullopt},
      {"59.2 s", video(1920, 1080, 59.2), false, 0, std::nullopt},
      {"58.9 s", video(1920, 1080, 58.9), false, 0, MasterMismatch::Shorter},
      {"61.5 s download", video(1920, 1080, 61.5), false, 0, MasterMismatch::Length},
      {"61.5 s original", video(1920, 1080, 61.5), true, 0, std::nullopt},
      {"95 s original from 30", video(1920, 1080, 95), true, 30, std::nullopt},
      {"85 s original from 30", video(1920, 1080, 85), true, 30, MasterMismatch::Shorter},
      {"no duration", video(1920, 1080, 0), false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The seek position is the offset plus 1.5, so that mixing it up with the window's start would
    // show in the checks below.
    auto got = master::check_master("m.mp4", c.original, c.master, proxy, c.offset + 1.5, c.offset);
    if (c.expected) {
      ASSERT_TRUE(std::holds_alternative<MasterMismatch>(got));
      EXPECT_EQ(std::get<MasterMismatch>(got), *c.expected);
    } else {
      // The message is built only when the assertion fails, and by then the result does hold a
      // mismatch, so the std::get cannot throw.
      ASSERT_TRUE(std::holds_alternative<MasterSource>(got)) << master::mismatch_text(std::get<MasterMismatch>(got));
      const auto& m = std::get<MasterSource>(got);
      EXPECT_EQ(m.path, "m.mp4");
      EXPECT_EQ(m.height, c.master.height);
      EXPECT_EQ(m.seek_offset, c.offset + 1.5);
      EXPECT_EQ(m.window_start, c.offset);
      // Master and proxy both run at 30 fps, so no conversion is asked for.
      EXPECT_FALSE(m.frame_rate);
    }
  }
}

// An empty rate means that the master's frames are used as they come. Otherwise the text is the
// proxy's rate, which the master is converted to.
TEST(CheckMaster, ConvertsTheFrameRateOnlyWhenItDiffers) {
  auto rate = [](double proxy_fps, double master_fps) {
    auto got = master::check_master("m", false, video(1920, 1080, 60, master_fps), video(1280, 720, 60, proxy_fps),
                                    0, 0);
    return std::get<MasterSource>(got).frame_rate;
  };
  // 29.97 against 30 is a difference of 0.03 and counts as the same rate.
  EXPECT_EQ(rate(30000.0 / 1001, 30), std::nullopt);
  // The proxy's 29.97 comes back as the exact fraction, since the rounded decimal would drift from
  // it over time.
  EXPECT_EQ(rate(29.97, 59.94), "30000/1001");
  EXPECT_EQ(rate(25, 50), "25");
  // A proxy rate of 0 is unknown and gives nothing to convert to.
  EXPECT_EQ(rate(0, 50), std::nullopt);
}

TEST(CheckMaster, LogsTheReasonWhenItRefuses) {
  testing::internal::CaptureStderr();
  // 854x480 has nearly the same shape as 1280x720, 1.779 against 1.778, so the height is the
  // reason that gets logged.
  auto got = master::check_master_or_log("vid7", "m.mp4", false, video(854, 480), video(1280, 720), 0, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "master: vid7: the source is no taller than the proxy — rendering HD\n");
  EXPECT_FALSE(got);
}

TEST(MasterSizes, FrameRateText) {
  // A rate close to a whole number becomes that number: 30.004 is near enough and 30.006 is not.
  // The NTSC rates become fractions over 1001, and the others keep five decimals.
  const std::pair<double, const char*> cases[] = {{23.976, "24000/1001"}, {24.999, "25"},    {30.004, "30"},
                                                  {30.006, "30.00600"},   {12.5, "12.50000"}, {0.3, "0.30000"},
                                                  {0.999, "1"},           {59.94, "60000/1001"}};
  for (auto [fps, text] : cases) EXPECT_EQ(master::format_frame_rate(fps), text) << fps;
}

TEST(MasterSizes, FitWithin1920) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  // The longer side is brought down to 1920, nothing is enlarged, and both sides are rounded down
  // to even numbers of at least 2. 4096x2160 gives 2160 * 1920 / 4096 = 1012.5, hence 1012. 4096x1
  // would give a height below 1 and gets 2.
  const std::pair<Size, Size> cases[] = {
      {{1280, 720}, {1280, 720}}, {{1919, 1079}, {1918, 1078}}, {{1921, 1081}, {1920, 1080}},
      {{3840, 2160}, {1920, 1080}}, {{2160, 3840}, {1080, 1920}}, {{4096, 2160}, {1920, 1012}},
      {{4096, 1}, {1920, 2}},      {{0, 0}, {2, 2}},             {{1, 1}, {2, 2}},
      {{3, 3}, {2, 2}}};
  for (auto [in, out] : cases)
    EXPECT_EQ(master::fit_within_1920(in.first, in.second), out) << in.first << "x" << in.second;
}

// ---- finding and fetching with real files ----

class FetchMaster : public test_support::DbTest {
 protected:
  // Each test gets a folder named after itself, so cached masters of one cannot be found by
  // another. It has to be declared before the two folders built from it.
  fs::path dir = source_test::work_dir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::path masters = dir / "masters";
  fs::path downloads = dir / "downloads";
  // Proxy and master have the same 4:3 shape, length and frame rate. Only the height differs, 240
  // against 480, so the pair passes the check.
  fs::path proxy = source_test::av_clip("proxy240.mp4", 320, 240, 25, 1.0);
  fs::path taller = source_test::av_clip("master480.mp4", 640, 480, 25, 1.0);

  void SetUp() override {
    // The base class goes first because the tests use its database.
    DbTest::SetUp();
    fs::create_directories(masters);
  }

  // A null progress pointer also means that nothing may be downloaded. On an error the failure is
  // recorded and an empty result returned, so the calling test can go on.
  master::FetchedMaster fetch(const std::string& id, const master::ProgressFn* progress) {
    auto got = master::fetch_master(db(), id, 0, 1, proxy, masters, downloads, progress);
    EXPECT_TRUE(got) << (got ? "" : got.error().text);
    return got.value_or(master::FetchedMaster{});
  }
};

TEST_F(FetchMaster, OriginalFileIsTheMasterOrGone) {
  // For a video of kind "file" the stored path itself is the candidate, so nothing is copied or
  // fetched.
  auto id = source_test::add_video(db(), "file", taller.string(), 1.0);
  auto found = fetch(id, nullptr);
  ASSERT_TRUE(found.master);
  EXPECT_EQ(found.master->path, taller);
  EXPECT_EQ(found.master->width, 640u);
  EXPECT_FALSE(found.downloaded);

  // This path was never created, which looks the same as a file moved away later. The result is
  // then empty, not an error.
  auto gone = source_test::add_video(db(), "file", (dir / "moved.mp4").string(), 1.0);
  testing::internal::CaptureStderr();
  auto none = fetch(gone, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "master: " + gone + ": the original file is gone — rendering HD\n");
  EXPECT_FALSE(none.master);
}

TEST_F(FetchMaster, LinkMasterComesFromTheCacheOrADownload) {
  auto id = source_test::add_video(db(), "url", "https://example.test/v", 1.0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(fetch(id, nullptr).master);  // nothing cached and no download allowed
  // Having no cached master is an ordinary state and is not logged.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // A cached master no taller than the proxy stays and is not used.
  fs::copy_file(proxy, masters / (id + ".mp4"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(fetch(id, nullptr).master);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "master: " + id + ": cached download is no taller than the proxy — rendering HD\n");
  EXPECT_TRUE(fs::exists(masters / (id + ".mp4")));

  // One of another length is deleted and downloaded again, at the proxy's rate.
  fs::copy_file(source_test::av_clip("master480-3s.mp4", 640, 480, 25, 3.0), masters / (id + ".mp4"),
                fs::copy_options::overwrite_existing);
  auto argv = dir / "argv";
  // Stands in for the download by copying the 480-line clip to where "-o" points, with mp4 as the
  // extension, and records the arguments for the check below.
  source_test::StandInTool yt("yt-dlp", "for a in \"$@\"; do echo \"$a\"; done > '" + argv.string() +
                                            "'\nwhile [ \"$1\" != -o ]; do shift; done\n"
                                            "cp '" + taller.string() + "' \"$(echo \"$2\" | sed 's/%(ext)s/mp4/')\"\n");
  std::vector<double> seen;
  // Handing over a callback is what allows the download in this call.
  master::ProgressFn progress = [&](double f) { seen.push_back(f); };
  auto fetched = fetch(id, &progress);
  ASSERT_TRUE(fetched.master);
  EXPECT_TRUE(fetched.downloaded);
  // The new file takes the name of the deleted one, so the next search by id finds it.
  EXPECT_EQ(fetched.master->path, masters / (id + ".mp4"));
  EXPECT_EQ(fetched.master->height, 480u);
  std::ifstream args(argv);
  std::string all((std::istreambuf_iterator<char>(args)), {});
  // 1080 is the size aimed at, and 25 is the proxy's frame rate.
  EXPECT_THAT(all, HasSubstr("res:1080,fps:25,vcodec:h264,acodec:aac\n"));

  // Now cached: used without a download.
  auto cached = fetch(id, &progress);
  ASSERT_TRUE(cached.master);
  EXPECT_FALSE(cached.downloaded);
}

TEST_F(FetchMaster, StageSkipsWithoutPendingClipsAndToleratesFailures) {
  auto ids = source_test::add_video_job(db(), "file", taller.string(), 1.0);
  auto skipped = master::run_fetch_master_stage(db(), ids.video_id, ids.job_id, {0, 1}, dir, masters, downloads, nullptr);
  ASSERT_TRUE(skipped);
  // True means that the stage was skipped, false that it did its work, even if no master came of
  // it.
  EXPECT_TRUE(*skipped);  // no clips

  source_test::add_clips(db(), ids, {{0, 500}});
  // The proxy is unreadable: the fetch fails, the job goes on from the proxy.
  auto junk = dir / "junk.mp4";
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // stage probes the file.
  std::ofstream(junk) << "junk";
  ASSERT_TRUE(store::video::set_local_path(db(), ids.video_id, junk.string()));
  testing::internal::CaptureStderr();
  auto tolerated = master::run_fetch_master_stage(db(), ids.video_id, ids.job_id, {0, 1}, dir, masters, downloads, nullptr);
  auto log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(tolerated) << tolerated.error().text;
  // Not an error and not a skip: the failure is only logged.
  EXPECT_FALSE(*tolerated);
  EXPECT_THAT(log, HasSubstr("fetch_master: ffprobe error"));
  EXPECT_THAT(log, HasSubstr(" — rendering HD\n"));

  // A job has to be begun before it can be cancelled. The stage then sees the cancel although no
  // job name is passed to it.
  ASSERT_TRUE(config::cancel::begin("job-master"));
  ASSERT_TRUE(config::cancel::cancel("job-master"));
  auto cancelled = master::run_fetch_master_stage(db(), ids.video_id, ids.job_id, {0, 1}, dir, masters, downloads, nullptr);
  // Cleared before the assertions, because a failing ASSERT leaves the test at once and the cancel
  // would carry over into later tests.
  config::cancel::clear_if_current("job-master");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), error::internal("aborted: interrupted"));  // a cancel is never tolerated
}

TEST(MasterProbes, SizeRateAndLoudness) {
  auto clip = source_test::av_clip("proxy240.mp4", 320, 240, 25, 1.0);
  auto [w, h, fps] = master::probe_size_and_fps(clip);
  EXPECT_EQ(w, 320u);
  EXPECT_EQ(h, 240u);
  EXPECT_NEAR(fps, 25, 0.01);
  // A file that cannot be probed gives the fallback of size 0x0 and 30 fps, while try_probe_info
  // below reports the failure as an empty result.
  EXPECT_EQ(master::probe_size_and_fps(source_test::work_dir() / "absent.mp4"), std::tuple(0u, 0u, 30.0));
  EXPECT_FALSE(master::try_probe_info(source_test::work_dir() / "absent.mp4"));

  auto loud = master::mean_volume_db(clip.string());
  ASSERT_TRUE(loud);
  // The level is measured in dB against full scale, which is 0, so ordinary sound lies below it.
  EXPECT_LT(*loud, 0);
  // The clip has no sound track, so there is no volume to measure and the first call must come
  // back empty.
  auto silent = source_test::fixture("picture-only.mp4", {"-f", "lavfi", "-i", "testsrc2=size=64x48:duration=0.2",
                                                          "-c:v", "libx264", "-preset", "ultrafast"});
  EXPECT_FALSE(master::mean_volume_db(silent.string()));
  // A measurement is remembered, a failure is not: a stand-in ffmpeg with
  // another answer is asked again only for the file that failed.
  source_test::StandInTool ffmpeg("ffmpeg", "echo '[Parsed_volumedetect_0] mean_volume: -5.0 dB' >&2\n");
  EXPECT_EQ(master::mean_volume_db(silent.string()), -5.0);
  // Still the first value and not -5.0, which shows that ffmpeg was not asked again for this file.
  EXPECT_EQ(master::mean_volume_db(clip.string()), loud);
  EXPECT_EQ(master::mean_volume_db((source_test::work_dir() / "never-measured.mp4").string()), -5.0);
}

}  // namespace
