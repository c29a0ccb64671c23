// Probes of real files made with ffmpeg's test sources.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "clients/ffmpeg_probe.hpp"
#include "clients/ffmpeg_tool.hpp"
#include "config/artifacts.hpp"
#include "media_support.hpp"

namespace ff = clients::ffmpeg;
namespace fs = std::filesystem;

namespace {

TEST(ProbeRun, VideoWithSound) {
  // The expected 320x240 at 25 frames a second are what av_clip produces when only a length is
  // given.
  auto clip = media_test::av_clip("probe_av.mp4", 1.0);
  auto info = ff::probe_info(clip.string());
  ASSERT_TRUE(info) << info.error().text;
  EXPECT_EQ(info->video_codec, "h264");
  EXPECT_EQ(info->audio_codec, "aac");
  EXPECT_EQ(info->width, 320u);
  EXPECT_EQ(info->height, 240u);
  EXPECT_EQ(info->fps, 25.0);
  EXPECT_NEAR(info->duration_secs, 1.0, 0.1);
  EXPECT_EQ(info->rotation, 0);

  // The same clip is read again from the raw answer. The size in bytes is compared with the file
  // system's, so it cannot be a mere default.
  auto answer = ff::ffprobe_json(clip.string());
  ASSERT_TRUE(answer);
  auto media = ff::parse_media_probe(*answer, clip.string());
  ASSERT_TRUE(media);
  EXPECT_TRUE(media->has_video);
  EXPECT_EQ(media->file_name, "probe_av.mp4");
  EXPECT_EQ(media->file_size_bytes, fs::file_size(clip));
}

TEST(ProbeRun, RotatedSourceIsProbedAsRotated) {
  auto plain = media_test::make("probe_plain.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x240:duration=0.5", "-c:v",
                                                    "libx264", "-preset", "ultrafast"});
  // The copy changes only the rotation mark, and the stored frames stay 320x240. The swapped size
  // expected below must therefore come from the probe itself.
  auto rotated = media_test::make("probe_rotated.mp4", {"-i", plain.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
  auto info = ff::probe_info(rotated.string());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->rotation, 90);
  EXPECT_EQ(info->width, 240u);  // stored 320x240, shown upright
  EXPECT_EQ(info->height, 320u);
}

TEST(ProbeRun, Mp3WithCoverArtHasNoPicture) {
  auto cover = media_test::make("probe_cover.png", {"-f", "lavfi", "-i", "color=red:size=64x64", "-frames:v", "1"});
  // A cover is stored in an MP3 as a one-frame video stream, told apart only by its attached_pic
  // mark. A probe that looked at the stream type alone would take this song for a video.
  auto mp3 = media_test::make("probe_cover.mp3", {"-f", "lavfi", "-i", "sine=duration=1", "-i", cover.string(), "-map",
                                                  "0", "-map", "1", "-c:a", "libmp3lame", "-c:v", "mjpeg",
                                                  "-disposition:v", "attached_pic", "-id3v2_version", "3"});
  auto answer = ff::ffprobe_json(mp3.string());
  ASSERT_TRUE(answer);
  auto media = ff::parse_media_probe(*answer, mp3.string());
  ASSERT_TRUE(media);
  EXPECT_FALSE(media->has_video);
  EXPECT_FALSE(media->width);
  EXPECT_NEAR(media->duration_secs, 1.0, 0.1);
  EXPECT_TRUE(ff::parse_probe_info(*answer));  // the cover art counts as a video stream here
}

TEST(ProbeRun, SilentVideoHasNoSoundForMediaProbes) {
  auto silent = media_test::make("probe_silent.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x240:duration=0.5",
                                                      "-c:v", "libx264", "-preset", "ultrafast"});
  // One answer goes to two parsers: the media probe refuses a file without sound, while the video
  // probe needs only the picture.
  auto answer = ff::ffprobe_json(silent.string());
  ASSERT_TRUE(answer);
  EXPECT_EQ(ff::parse_media_probe(*answer, silent.string()).error().kind, error::ErrorKind::NoAudioStream);
  auto video = ff::parse_video_probe(*answer, silent.string());
  ASSERT_TRUE(video);
  EXPECT_EQ(video->height, 240u);
}

TEST(ProbeRun, TextFilesAndMissingPathsFail) {
  auto text = media_test::write_text("probe_notes.txt", "not a video\n");
  auto probed = ff::probe_info(text.string());
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().kind, error::ErrorKind::Ffprobe);
  // Nothing follows the colon, so the whole message is compared to pin that down.
  EXPECT_EQ(probed.error().text, "ffprobe failed: ");

  auto missing = ff::probe_info((media_test::dir() / "nope.mp4").string());
  ASSERT_FALSE(missing);
  // A path that does not exist gets its own kind and message, so callers can tell it from a file
  // that ffprobe could not read.
  EXPECT_EQ(missing.error().kind, error::ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text, "File not found: " + (media_test::dir() / "nope.mp4").string());
}

TEST(ProbeRun, APathBeginningWithADashIsAFileNotAnOption) {
  auto clip = media_test::av_clip("probe_dash_src.mp4", 0.5);
  fs::path dashed = media_test::dir() / "-dash.mp4";
  fs::copy_file(clip, dashed, fs::copy_options::overwrite_existing);
  auto old = fs::current_path();
  fs::current_path(media_test::dir());
  auto info = ff::probe_info("-dash.mp4");
  // The old directory is restored before the ASSERT, whose early return would leave later tests in
  // the wrong one.
  fs::current_path(old);
  ASSERT_TRUE(info) << info.error().text;
  EXPECT_EQ(info->width, 320u);
}

TEST(ProbeRun, VideoDurationPrefersTheStoredSummary) {
  media_test::dir();  // sets the artifacts root
  const std::string id = "5d3f4c2a-1111-4222-8333-944455556666";
  auto summary = config::artifacts::video_artifact_path(id, config::artifacts::ArtifactKind::PeaksSummary);
  ASSERT_FALSE(summary.empty());
  fs::create_directories(summary.parent_path());
  // The temporary stream is closed at the end of this statement, so the summary is complete on
  // disk before it is read.
  std::ofstream(summary) << R"({"duration_ms":93421,"silence_spans":[]})";
  // The media path does not exist, so 93421 can only have come from the summary.
  EXPECT_EQ(ff::video_duration_ms(id, "/does/not/matter.mp4"), 93421);

  // A stored duration of 0 counts as unknown, and the file is probed instead: about 1000 ms for
  // the one-second clip, and 0 when that file is missing too.
  std::ofstream(summary) << R"({"duration_ms":0,"silence_spans":[]})";
  auto clip = media_test::av_clip("probe_duration.mp4", 1.0);
  EXPECT_NEAR(ff::video_duration_ms(id, clip), 1000, 100);
  EXPECT_EQ(ff::video_duration_ms(id, media_test::dir() / "missing.mp4"), 0);
}

TEST(ToolRun, AHungToolIsKilledAtItsTimeLimit) {
  // The tool would sleep for 30 s under a limit of 200 ms. Returning within 5 s shows that the
  // call did not wait for it to finish.
  auto start = std::chrono::steady_clock::now();
  auto run = ff::run_captured("sleep", {"30"}, 200);
  // A timeout still yields a result, marked timed_out. Only a tool that could not be started, as
  // below, gives an error.
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  EXPECT_FALSE(run->success());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  auto missing = ff::run_captured("/nonexistent/tool", {}, 1000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, error::ErrorKind::Io);
}

TEST(ToolRun, InvalidUtf8IsReplaced) {
  // The literal is split after \xff because a hex escape takes in all hex digits that follow, and
  // "b" is one. The valid pair C3 A9 passes unchanged.
  EXPECT_EQ(ff::lossy_utf8("a\xff" "b\xc3\xa9"), "a\uFFFDb\u00e9");
  // These bytes would spell U+D800. Each of the three is replaced by a mark of its own, not the
  // group by one.
  EXPECT_EQ(ff::lossy_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate is not UTF-8
}

}  // namespace
