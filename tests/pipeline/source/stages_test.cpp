// The "source_prep", "fetch_media" and "cleanup" stage bodies over a real
// database, and the proxy lookup of later stages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "clients/ffmpeg_tool.hpp"
#include "pipeline/source.hpp"
#include "source_support.hpp"
#include "store/video.hpp"
#include "support/temp_db.hpp"

namespace {

namespace src = pipeline::source;
namespace fs = std::filesystem;
using testing::HasSubstr;

class SourceStages : public test_support::DbTest {
 protected:
  fs::path proxies = source_test::work_dir() / "stage-proxies" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::path downloads = proxies.parent_path() / (proxies.filename().string() + "-downloads");

  std::optional<std::string> local_path(const std::string& video_id) {
    auto source = store::video::source_info(db(), video_id);
    EXPECT_TRUE(source);
    return source ? source->local_path : std::nullopt;
  }
};

TEST_F(SourceStages, FileSourceIsPreparedOnceThenReused) {
  auto clip = source_test::av_clip("stage3s.mp4", 320, 240, 25, 3.0);
  auto id = source_test::add_video(db(), "file", clip.string(), 3.0);
  auto first = src::run_source_prep(db(), id, {1.0, 2.5}, proxies, downloads, 720, nullptr);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_FALSE(*first);
  fs::path proxy = proxies / (id + ".mp4");
  EXPECT_EQ(local_path(id), proxy.string());
  auto info = clients::ffmpeg::probe_info(proxy.string());
  ASSERT_TRUE(info);
  EXPECT_NEAR(info->duration_secs, 1.5, 0.2);

  // A later run with another range reuses the playable proxy.
  auto again = src::run_source_prep(db(), id, {0, 3}, proxies, downloads, 720, nullptr);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_TRUE(*again);

  // An unplayable proxy is deleted and made again.
  std::ofstream(proxy, std::ios::trunc) << "broken";
  auto rebuilt = src::run_source_prep(db(), id, {0, 3}, proxies, downloads, 720, nullptr);
  ASSERT_TRUE(rebuilt) << rebuilt.error().text;
  EXPECT_FALSE(*rebuilt);
  EXPECT_TRUE(src::is_playable_video(proxy));

  // So is one whose end never reached the disk: its index, at the front, still reads.
  fs::resize_file(proxy, fs::file_size(proxy) / 2);
  ASSERT_TRUE(src::is_playable_video(proxy));
  auto remade = src::run_source_prep(db(), id, {0, 3}, proxies, downloads, 720, nullptr);
  ASSERT_TRUE(remade) << remade.error().text;
  EXPECT_FALSE(*remade);
  EXPECT_TRUE(src::check_output(proxy, 0));
}

TEST_F(SourceStages, FailedPreparationLeavesTheLocalPathAlone) {
  auto id = source_test::add_video(db(), "file", (source_test::work_dir() / "gone.mp4").string(), 10);
  auto before = local_path(id);
  auto ran = src::run_source_prep(db(), id, {0, 10}, proxies, downloads, 720, nullptr);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind, error::ErrorKind::NotFound);
  EXPECT_EQ(local_path(id), before);
}

TEST_F(SourceStages, FetchMediaOfAFileOnlyChecksThatItExists) {
  auto clip = source_test::av_clip("stage3s.mp4", 320, 240, 25, 3.0);
  auto present = source_test::add_video(db(), "file", clip.string(), 3.0);
  auto skipped = src::run_fetch_media(db(), present, proxies, nullptr);
  ASSERT_TRUE(skipped) << skipped.error().text;
  EXPECT_TRUE(*skipped);

  auto gone = (source_test::work_dir() / "moved-away.mp4").string();
  auto missing = source_test::add_video(db(), "file", gone, 3.0);
  auto failed = src::run_fetch_media(db(), missing, proxies, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), error::not_found("File not found: " + gone));
}

TEST_F(SourceStages, ProxyLookupFallsBackToTheProxiesFolder) {
  auto clip = source_test::av_clip("stage3s.mp4", 320, 240, 25, 3.0);
  auto id = source_test::add_video(db(), "file", clip.string(), 3.0);
  auto found = src::resolve_proxy_path(db(), id, proxies);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, clip);  // a file video starts with its own path as the local path

  ASSERT_TRUE(store::video::set_local_path(db(), id, (source_test::work_dir() / "deleted.mp4").string()));
  found = src::resolve_proxy_path(db(), id, proxies);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, proxies / (id + ".mp4"));

  auto unknown = src::resolve_proxy_path(db(), "no-such-video", proxies);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, error::ErrorKind::Db);
}

// A stand-in yt-dlp whose "download" is a copy of `file` at the output template.
source_test::StandInTool site_serving(const fs::path& file) {
  return source_test::StandInTool(
      "yt-dlp", "out=''; prev=''\nfor a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n"
                "cp '" + file.string() + "' \"$(printf '%s' \"$out\" | sed 's/%(ext)s/mp4/')\"\n");
}

// The video stream's packets, hashed: the same for a stream copy.
std::string video_packets_md5(const fs::path& file) {
  auto run = clients::ffmpeg::run_captured(
      "/usr/bin/ffmpeg", {"-v", "error", "-nostdin", "-i", file.string(), "-map", "0:v:0", "-c", "copy", "-f", "md5", "-"},
      60'000);
  EXPECT_TRUE(run && run->success());
  return run ? run->out : "";
}

// A link is downloaded whole into the downloads folder and its proxy is made
// from that download as from a local file: copied when it fits, else transcoded.
TEST_F(SourceStages, ALinkDownloadIsHeldToTheProxyFormat) {
  struct Case {
    std::string name;
    std::string picture;              // lavfi testsrc2 options
    std::vector<std::string> codec;   // the picture's codec options
    bool copied;                      // the proxy's picture is the download's
  };
  const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
  std::vector<std::string> hdr = h264;
  hdr.insert(hdr.end(), {"-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc"});
  const Case cases[] = {
      {"tall960.mp4", "size=1280x960", h264, false},
      {"hdr-h264.mp4", "size=320x240", hdr, false},
      {"other-codec.mp4", "size=320x240", {"-c:v", "mpeg4"}, false},
      {"fits.mp4", "size=320x240", h264, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=" + c.picture + ":rate=25:duration=1",
                                     "-f", "lavfi", "-i", "sine=duration=1"};
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    args.insert(args.end(), {"-c:a", "aac", "-shortest"});
    auto file = source_test::fixture("link-" + c.name, args);
    auto site = site_serving(file);
    auto id = source_test::add_video(db(), "url", "https://example.test/" + c.name, 1.0);
    auto ran = src::run_source_prep(db(), id, {0, 1}, proxies, downloads, 720, nullptr);
    ASSERT_TRUE(ran) << ran.error().text;
    const fs::path proxy = proxies / (id + ".mp4");
    EXPECT_EQ(local_path(id), proxy.string());
    auto info = clients::ffmpeg::probe_info(proxy.string());
    ASSERT_TRUE(info);
    EXPECT_LE(info->height, 720u);
    EXPECT_EQ(info->video_codec, "h264");
    EXPECT_FALSE(src::is_hdr(*info));
    const auto download = downloads / (id + ".mp4");
    ASSERT_TRUE(fs::exists(download));
    EXPECT_EQ(fs::file_size(download), fs::file_size(file)) << "the download is kept whole";
    EXPECT_EQ(video_packets_md5(proxy) == video_packets_md5(file), c.copied);
    for (const auto& entry : fs::directory_iterator(proxies))
      EXPECT_FALSE(entry.path().filename().string().starts_with(id + ".") && entry.path() != proxy) << entry.path();

    // A later run reuses the proxy: nothing is downloaded again.
    fs::remove(download);
    auto again = src::run_source_prep(db(), id, {0, 1}, proxies, downloads, 720, nullptr);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_TRUE(*again);
    EXPECT_FALSE(fs::exists(download));
  }
}

TEST(Cleanup, RemovesBothWavFilesAndReportsWhatItCannot) {
  fs::path audio = source_test::work_dir() / "audio-cleanup";
  fs::create_directories(audio);
  std::ofstream(audio / "v1.audio.wav") << "x";
  std::ofstream(audio / "v1.peaks.wav") << "x";
  std::ofstream(audio / "v2.audio.wav") << "other video";
  testing::internal::CaptureStderr();
  src::cleanup_audio_files(audio, "v1");
  src::cleanup_audio_files(audio, "v1");  // nothing left: silent
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(audio / "v1.audio.wav"));
  EXPECT_FALSE(fs::exists(audio / "v1.peaks.wav"));
  EXPECT_TRUE(fs::exists(audio / "v2.audio.wav"));

  // A directory in the way cannot be removed as a file; the next file is still tried.
  fs::create_directories(audio / "v3.audio.wav" / "inside");
  std::ofstream(audio / "v3.peaks.wav") << "x";
  testing::internal::CaptureStderr();
  src::cleanup_audio_files(audio, "v3");
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("cleanup: failed to remove " + (audio / "v3.audio.wav").string() + ": "));
  EXPECT_FALSE(fs::exists(audio / "v3.peaks.wav"));
}

}  // namespace
