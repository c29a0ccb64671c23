// The working proxy: trim windows, encode settings, the copy-or-transcode
// decision, and real ffmpeg runs over tiny generated sources.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <future>

#include "clients/ffmpeg_probe.hpp"
#include "config/cancel.hpp"
#include "pipeline/files.hpp"
#include "pipeline/source.hpp"
#include "source_support.hpp"
#include "support/full_disk.hpp"

namespace {

namespace src = pipeline::source;
using clients::ffmpeg::EncoderBackend;
using clients::ffmpeg::EncoderChoice;
using clients::ffmpeg::ProbeInfo;
using clients::ffmpeg::TrimWindow;
using source_test::fs::path;
using testing::HasSubstr;
using testing::Not;

// One input range with the video's length, all in seconds. An empty `expected` means no trim
// window, which covers a range that spans the whole video as well as one that is too short to use.
struct WindowCase {
  double start, end, duration;
  std::optional<TrimWindow> expected;
};

// Pins the rules of `trim_window` at their edges. A range counts as the whole video when both ends
// lie within half a second of the video's ends, and a window must be longer than half a second. A
// duration of 0 means unknown, so the end is then neither clamped nor compared: 10 to 500 gives a
// window of 490 s.
TEST(TrimWindow, FromRangeAndDuration) {
  const WindowCase cases[] = {
      {0, 100, 100, std::nullopt},            // the whole video
      {0.4, 99.6, 100, std::nullopt},         // whole within half a second at both ends
      {0.6, 100, 100, TrimWindow{0.6, 99.4}},
      {-5, 20, 100, TrimWindow{0, 20}},
      {30, 30.5, 100, std::nullopt},          // half a second is too short
      {90, 150, 100, TrimWindow{90, 10}},     // the end is clamped to the video
      {10, 10.5, 0, std::nullopt},            // unknown duration
      {10, 11, 0, TrimWindow{10, 1}},
      {10, 500, 0, TrimWindow{10, 490}},      // not clamped without a duration
      {NAN, 20, 100, TrimWindow{0, 20}},      // a start that is not a number counts as 0
  };
  for (const auto& c : cases) {
    auto got = src::trim_window(c.start, c.end, c.duration);
    SCOPED_TRACE(testing::Message() << c.start << ".." << c.end << " of " << c.duration);
    // Has to stop the case on a mismatch: the block below dereferences both optionals after
    // testing only `got`.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      // Start and length come out of floating-point subtraction, such as 100 - 0.6, so they are
      // compared with a tolerance instead of for equality.
      EXPECT_NEAR(got->start_secs, c.expected->start_secs, 1e-9);
      EXPECT_NEAR(got->duration_secs, c.expected->duration_secs, 1e-9);
    }
  }
}

// The offset is the window's start rounded to whole milliseconds: 12.3456 s is 12345.6 ms and
// becomes 12346. No window means an offset of 0, and a start too large for 64 bits saturates at
// INT64_MAX instead of overflowing.
TEST(TrimWindow, OffsetInMilliseconds) {
  EXPECT_EQ(src::window_offset_ms(std::nullopt), 0);
  EXPECT_EQ(src::window_offset_ms(TrimWindow{12.3456, 80}), 12346);
  EXPECT_EQ(src::window_offset_ms(TrimWindow{30, 30}), 30000);
  EXPECT_EQ(src::window_offset_ms(TrimWindow{0.0005, 1}), 1);  // halves away from zero
  EXPECT_EQ(src::window_offset_ms(TrimWindow{1e300, 1}), INT64_MAX);
}

// Builds a probe result that meets the codec conditions for a stream copy, H.264 with AAC. Fields
// not set here keep their defaults, so a test changes just the one property it is about.
ProbeInfo probe_of(std::uint32_t w, std::uint32_t h, double fps) {
  ProbeInfo p;
  p.video_codec = "h264";
  p.audio_codec = "aac";
  p.width = w;
  p.height = h;
  p.fps = fps;
  return p;
}

// The height is the source height, at most 720 and made even but at least 2; the width follows
// from the aspect ratio, truncated and then made even. For 641x361 the height becomes 360, 641 *
// 360 / 361 gives 639.2, and the width ends as 638. For 1080x1920 the exact 405 becomes 404.
TEST(ProxyParams, SizeFromTheDisplayedPicture) {
  struct Case {
    ProbeInfo probe;
    // Text, not a number, because it can hold "-2", which tells ffmpeg's scale filter to derive an
    // even width from the height. That is the result when either source dimension is 0.
    std::string width;
    std::uint32_t height;
  };
  const Case cases[] = {
      {probe_of(1920, 1080, 30), "1280", 720},
      {probe_of(1440, 1080, 30), "960", 720},
      {probe_of(1918, 1080, 30), "1278", 720},   // 1278.7 truncated, then even
      {probe_of(641, 361, 30), "638", 360},      // 639.2 truncated, then even
      {probe_of(1920, 0, 30), "-2", 2},
      {probe_of(0, 1080, 30), "-2", 720},
      {probe_of(1080, 1920, 30), "404", 720},  // a portrait picture stays portrait
      {probe_of(4000, 3, 30), "2666", 2},
  };
  for (const auto& c : cases) {
    auto params = src::source_prep_params(c.probe, false, false);
    SCOPED_TRACE(testing::Message() << c.probe.width << "x" << c.probe.height);
    EXPECT_EQ(params.width, c.width);
    EXPECT_EQ(params.height, c.height);
    EXPECT_EQ(params.video_kbps, 3000u);
    EXPECT_EQ(params.max_fps, 30u);
  }
}

// The keyframe interval is half a second of output frames, rounded with halves going up: 25 fps
// gives 12.5 and so 13, and 1 fps gives 1. The cap to 30 applies above 30.5 fps, so 30.5 itself
// keeps its rate. An unknown rate of 0 is counted as 30, which gives 15.
TEST(ProxyParams, FrameRateCapAndKeyframes) {
  struct Case {
    double fps;
    bool capped;
    std::uint32_t keyframes;
  };
  const Case cases[] = {{60, true, 15}, {30.6, true, 15}, {30.5, false, 15}, {30.4, false, 15},
                        {25, false, 13}, {24, false, 12}, {0, false, 15},    {1, false, 1}};
  for (const auto& c : cases) {
    // The two flags are passed as true here and as false in the size test; the checks below show
    // that they reach the parameters unchanged.
    auto params = src::source_prep_params(probe_of(1280, 720, c.fps), true, true);
    SCOPED_TRACE(c.fps);
    EXPECT_EQ(params.fps_capped, c.capped);
    EXPECT_EQ(params.keyframe_interval, c.keyframes);
    EXPECT_TRUE(params.gpu_scale);
    EXPECT_TRUE(params.hdr_tonemap);
  }
}

// A copy needs H.264 video, AAC audio and at most 720 displayed lines. Codec names match in either
// letter case, frame rate sets no limit, and a source without sound is not copied. Height alone
// decides the size rule, so 360x640 passes while 720x1280 does not.
TEST(ProxyDecision, CopyOnlyH264AacUpTo720Lines) {
  auto upper = probe_of(1280, 720, 60);
  upper.video_codec = "H264";
  upper.audio_codec = "AAC";
  auto silent = probe_of(1280, 720, 30);
  silent.audio_codec = "";
  auto hevc = probe_of(1280, 720, 30);
  hevc.video_codec = "hevc";
  auto hdr = probe_of(1280, 720, 30);
  hdr.color_transfer = "smpte2084";

  EXPECT_TRUE(src::can_stream_copy(probe_of(1280, 720, 60)));
  EXPECT_TRUE(src::can_stream_copy(upper));
  EXPECT_TRUE(src::can_stream_copy(hdr));  // HDR plays no part in the decision
  EXPECT_FALSE(src::can_stream_copy(probe_of(1282, 721, 30)));
  EXPECT_FALSE(src::can_stream_copy(silent));
  EXPECT_FALSE(src::can_stream_copy(hevc));
  EXPECT_FALSE(src::can_stream_copy(probe_of(720, 1280, 30)));  // a phone video shown 1280 lines high
  EXPECT_TRUE(src::can_stream_copy(probe_of(360, 640, 30)));
  EXPECT_TRUE(src::is_hdr(hdr));
  hdr.color_transfer = "SMPTE2084";
  EXPECT_FALSE(src::is_hdr(hdr));
}

// ---- real ffmpeg runs ----

ProbeInfo probed(const path& file) {
  // A failed probe is reported with EXPECT because the ASSERT macros can't be used in a function
  // that returns a value. The caller then goes on with an empty ProbeInfo, so its own checks on
  // size or codec are likely to fail as well.
  auto info = clients::ffmpeg::probe_info(file.string());
  EXPECT_TRUE(info) << (info ? "" : info.error().text);
  return info.value_or(ProbeInfo{});
}

// Shared by the tests here, so each one passes its own video id; a reused id could find the proxy
// of another test.
path proxies() { return source_test::work_dir() / "proxies"; }

// Work files of one video left in a folder.
std::size_t work_files(const path& dir, const std::string& id) {
  // The dot after the id keeps "cut-1" from matching files of "cut-10". A finished proxy such as
  // "copy720.mp4" has the same prefix, so the name check is what leaves it out of the count. The
  // folder must exist, or the directory iterator throws.
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(id + ".") && pipeline::files::is_work_file_name(name)) ++count;
  }
  return count;
}

// The frame rate tells the two paths apart: a transcode would have capped this 60 fps source at
// 30, so 60 in the proxy proves a copy.
TEST(PrepareSource, CopiesA720pH264AacSourceWithItsOwnFrameRate) {
  auto source = source_test::av_clip("copy720p60.mp4", 1280, 720, 60, 1.0);
  std::vector<double> fractions;
  auto proxy = src::prepare_source([&](double f) { fractions.push_back(f); }, "copy720", source, proxies(),
                                   std::nullopt);
  ASSERT_TRUE(proxy) << proxy.error().text;
  EXPECT_EQ(*proxy, proxies() / "copy720.mp4");
  EXPECT_EQ(work_files(proxies(), "copy720"), 0u);
  auto info = probed(*proxy);
  EXPECT_EQ(info.width, 1280u);
  EXPECT_EQ(info.height, 720u);
  EXPECT_NEAR(info.fps, 60, 0.5);  // a copy keeps 60 fps
  EXPECT_EQ(info.audio_codec, "aac");
  // Without this check the loop below would pass even if progress had never been reported.
  ASSERT_FALSE(fractions.empty());
  for (double f : fractions) EXPECT_TRUE(f >= 0 && f <= 1);
}

// Software encoding with tone mapping available, as on this machine; the
// product asks the process-wide detection instead.
const EncoderChoice kSoftware{EncoderBackend::Software, false, true};

TEST(PrepareSource, Transcodes1080p60To720p30WithinTheWindow) {
  auto source = source_test::av_clip("src1080p60-1s.mp4", 1920, 1080, 60, 1.0);
  auto proxy = src::prepare_source_with(kSoftware, nullptr, "hd1080", source, proxies(), TrimWindow{0.25, 0.5});
  ASSERT_TRUE(proxy) << proxy.error().text;
  auto info = probed(*proxy);
  EXPECT_EQ(info.width, 1280u);
  EXPECT_EQ(info.height, 720u);
  EXPECT_NEAR(info.fps, 30, 0.5);
  EXPECT_EQ(info.video_codec, "h264");
  EXPECT_NEAR(info.duration_secs, 0.5, 0.15);
}

TEST(PrepareSource, RotatedPhoneVideoKeepsItsPortraitShape) {
  // Stored 1280x720 and shown portrait, as phones record; the copy puts the rotation on.
  auto stored = source_test::av_clip("landscape720.mp4", 1280, 720, 25, 0.5);
  auto source = source_test::fixture("rotated90.mp4", {"-i", stored.string(), "-c", "copy", "-metadata:s:v:0",
                                                       "rotate=90"});
  // A remainder of 90 accepts a rotation of 90 as well as 270, since both show the picture as
  // portrait. If the fixture lost its rotation, the source would be a plain 1280x720 file and the
  // rest would test nothing about portrait video.
  ASSERT_EQ(probed(source).rotation % 180, 90) << "the fixture must carry a rotation";
  auto proxy = src::prepare_source_with(kSoftware, nullptr, "rotated", source, proxies(), std::nullopt);
  ASSERT_TRUE(proxy) << proxy.error().text;
  auto shown = probed(*proxy);
  // The displayed size is 720x1280, so the file is too tall to copy although it is stored with 720
  // lines. Scaled to 720 lines, the width is 720 * 720 / 1280 = 405, made even as 404.
  EXPECT_EQ(shown.width, 404u);
  EXPECT_EQ(shown.height, 720u);
}

TEST(PrepareSource, MkvWithSubtitlesBecomesAnMp4Proxy) {
  auto subs = source_test::work_dir() / "subs.srt";
  // The temporary stream closes at the end of this statement, so the subtitles are on disk before
  // ffmpeg reads them.
  std::ofstream(subs) << "1\n00:00:00,000 --> 00:00:01,000\nhello\n";
  // Builds an MKV from three inputs: picture, tone and subtitle file. The explicit maps put a
  // stream of each into the source, so the proxy step really meets a subtitle track.
  auto make = [&](const std::string& name, const std::string& codec) {
    return source_test::fixture(
        name, {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=1", "-f", "lavfi", "-i",
               "sine=duration=1", "-i", subs.string(), "-map", "0", "-map", "1", "-map", "2", "-c:v", codec,
               "-pix_fmt", "yuv420p", "-c:a", "aac", "-c:s", "srt", "-shortest"});
  };
  // H.264 is copied, MPEG-4 Part 2 transcoded; both leave the subtitles behind.
  for (auto [name, codec] : {std::pair{"subs-h264.mkv", "libx264"}, std::pair{"subs-mpeg4.mkv", "mpeg4"}}) {
    SCOPED_TRACE(name);
    auto proxy = src::prepare_source_with(kSoftware, nullptr, std::string("mkv-") + codec, make(name, codec),
                                          proxies(), std::nullopt);
    ASSERT_TRUE(proxy) << proxy.error().text;
    auto info = probed(*proxy);
    EXPECT_EQ(info.video_codec, "h264");
    EXPECT_EQ(info.audio_codec, "aac");
    // A source below 720 lines keeps its height; it is not scaled up.
    EXPECT_EQ(info.height, 240u);
  }
}

// A source with two properties the tests below rely on: its MPEG-4 Part 2 video rules out a stream
// copy, and its smpte2084 transfer tag makes `is_hdr` true.
path hdr_source() {
  return source_test::fixture(
      "hdr-mpeg4.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=1", "-f", "lavfi", "-i",
                        "sine=duration=1", "-c:v", "mpeg4", "-c:a", "aac", "-color_primaries", "bt2020",
                        "-color_trc", "smpte2084", "-colorspace", "bt2020nc", "-shortest"});
}

// Runs the same source twice, changing only the last field of EncoderChoice, which says whether
// the tone mapping filters are available. With them the proxy is tagged bt709; without them the
// proxy is still made, and a warning goes to the log.
TEST(PrepareSource, HdrSourceIsToneMappedWhenTheFiltersExist) {
  auto source = hdr_source();
  ASSERT_TRUE(src::is_hdr(probed(source)));
  testing::internal::CaptureStderr();
  auto mapped = src::prepare_source_with(EncoderChoice{EncoderBackend::Software, false, true}, nullptr, "hdr-map",
                                         source, proxies(), std::nullopt);
  // The capture is ended before any ASSERT: a failing ASSERT leaves the test at once, and
  // GoogleTest allows only one stderr capture at a time. The other tests that read the log keep
  // the same order.
  auto mapped_log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(mapped) << mapped.error().text;
  EXPECT_THAT(mapped_log, Not(HasSubstr("zscale/tonemap unavailable")));
  EXPECT_EQ(probed(*mapped).color_transfer, "bt709");

  testing::internal::CaptureStderr();
  auto plain = src::prepare_source_with(EncoderChoice{EncoderBackend::Software, false, false}, nullptr, "hdr-plain",
                                        source, proxies(), std::nullopt);
  auto plain_log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_THAT(plain_log,
              HasSubstr("source_prep: HDR source (smpte2084) but zscale/tonemap unavailable; proxy colors may be off"));
}

// Relies on h264_nvenc failing on the machine that runs the test. Where that encoder works, no
// retry happens and the log checks fail.
TEST(PrepareSource, FailedHardwareTranscodeIsRetriedOnceInSoftware) {
  auto source = hdr_source();  // MPEG-4 Part 2: always transcoded
  testing::internal::CaptureStderr();
  auto proxy = src::prepare_source_with(EncoderChoice{EncoderBackend::Nvenc, false, false}, nullptr, "nvenc", source,
                                        proxies(), std::nullopt);
  auto log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(proxy) << proxy.error().text;
  EXPECT_THAT(log, HasSubstr("source_prep: h264_nvenc transcode failed ("));
  EXPECT_THAT(log, HasSubstr("); retrying with software"));
  EXPECT_EQ(probed(*proxy).video_codec, "h264");
}

TEST(PrepareSource, CancelledHardwareTranscodeIsNotRetried) {
  auto source = hdr_source();
  // The job is begun before it is cancelled, and the preparation call is given no job id, so it
  // learns of the cancellation through the state kept by `config::cancel`.
  ASSERT_TRUE(config::cancel::begin("job-cancelled"));
  ASSERT_TRUE(config::cancel::cancel("job-cancelled"));
  testing::internal::CaptureStderr();
  auto proxy = src::prepare_source_with(EncoderChoice{EncoderBackend::Nvenc, false, false}, nullptr, "nvenc-cancel",
                                        source, proxies(), std::nullopt);
  auto log = testing::internal::GetCapturedStderr();
  // Cleared before the checks, so that a failing ASSERT can't leave the cancelled job in place for
  // the tests that follow.
  config::cancel::clear_if_current("job-cancelled");
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error(), error::internal("aborted: interrupted"));  // no tool started at all
  EXPECT_THAT(log, Not(HasSubstr("retrying with software")));
  EXPECT_FALSE(std::filesystem::exists(proxies() / "nvenc-cancel.mp4"));
}

TEST(PrepareSource, FailedStreamCopyFallsBackToATranscode) {
  auto source = source_test::av_clip("copy720p60.mp4", 1280, 720, 60, 1.0);
  // ffmpeg that refuses every stream copy and runs everything else.
  source_test::StandInTool ffmpeg(
      "ffmpeg", "for a in \"$@\"; do [ \"$a\" = copy ] && { echo 'Error: copy refused' >&2; exit 1; }; done\n"
                "exec /usr/bin/ffmpeg \"$@\"\n");
  testing::internal::CaptureStderr();
  auto proxy = src::prepare_source_with(EncoderChoice{}, nullptr, "copy-fails", source, proxies(), std::nullopt);
  auto log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(proxy) << proxy.error().text;
  EXPECT_THAT(log, HasSubstr("source_prep: stream copy failed (ffmpeg error: Error: copy refused"));
  EXPECT_NEAR(probed(*proxy).fps, 30, 0.5);  // transcoded: capped to 30 fps
}

TEST(PrepareSource, FailedSoftwareTranscodeEndsWithItsErrorAndKeepsNoProxy) {
  auto source = hdr_source();
  source_test::StandInTool ffmpeg("ffmpeg", "echo 'Error: encoder broke' >&2; exit 1\n");
  testing::internal::CaptureStderr();
  auto proxy = src::prepare_source_with(EncoderChoice{}, nullptr, "soft-fail", source, proxies(), std::nullopt);
  auto log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().kind, error::ErrorKind::Ffmpeg);
  EXPECT_THAT(proxy.error().text, HasSubstr("encoder broke"));
  EXPECT_THAT(log, Not(HasSubstr("retrying")));
  EXPECT_FALSE(std::filesystem::exists(proxies() / "soft-fail.mp4"));
}

// A disk that fills while the proxy is written, mid-stream or only at its
// index: the user reads that the disk is full, and no proxy is kept.
TEST(PrepareSource, AFullDiskEndsWithTheDiskFullMessageAndKeepsNoProxy) {
  auto source = source_test::av_clip("full-disk-1080.mp4", 1920, 1080, 25, 2.0);  // transcoded
  // A run without a size limit gives the finished proxy's size, from which the room for the first
  // round below is derived.
  auto whole = src::prepare_source_with(EncoderChoice{}, nullptr, "whole-size", source, proxies(), std::nullopt);
  ASSERT_TRUE(whole) << error::display(whole.error());
  const auto size = std::filesystem::file_size(*whole);
  const auto full_dir = proxies() / "full";
  // One byte less than the finished size lets nearly all of the output through, so the write fails
  // only at the end; 20,000 bytes run out while the stream is still being written.
  for (std::uintmax_t room : {size - 1, std::uintmax_t{20'000}}) {
    SCOPED_TRACE(room);
    // Made anew in each round and alive until its end, so the checks below look at the folder
    // while the limit still applies.
    test_support::FullDisk full(full_dir, room);
    auto proxy = src::prepare_source_with(EncoderChoice{}, nullptr, "full", source, full_dir, std::nullopt);
    ASSERT_FALSE(proxy);
    EXPECT_EQ(error::classify(proxy.error()).msg.key, "error.common.diskFull") << error::display(proxy.error());
    EXPECT_FALSE(std::filesystem::exists(full_dir / "full.mp4"));
    EXPECT_EQ(work_files(full_dir, "full"), 0u);
  }
}

// Both calls fail on what the probe finds, before any encoding: a path that doesn't exist gives
// NotFound, and a file with sound but no picture gives NoVideoStream.
TEST(PrepareSource, ProbeErrorsEndTheCall) {
  auto missing = src::prepare_source(nullptr, "missing", source_test::work_dir() / "nope.mp4", proxies(),
                                     std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, error::ErrorKind::NotFound);

  auto sound_only = source_test::fixture("sound.m4a", {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac"});
  auto no_picture = src::prepare_source(nullptr, "sound", sound_only, proxies(), std::nullopt);
  ASSERT_FALSE(no_picture);
  EXPECT_EQ(no_picture.error().kind, error::ErrorKind::NoVideoStream);
}

// The clip has picture and sound and passes both tests, while the sound-only file passes just the
// media test. Junk and absent files return false instead of raising an error.
TEST(PlayableTests, VideoNeedsAPictureMediaNeedsSound) {
  auto video = source_test::av_clip("copy720p60.mp4", 1280, 720, 60, 1.0);
  auto sound = source_test::fixture("sound.m4a", {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac"});
  auto junk = source_test::work_dir() / "junk.mp4";
  std::ofstream(junk) << "not a video";
  EXPECT_TRUE(src::is_playable_video(video));
  EXPECT_FALSE(src::is_playable_video(sound));
  EXPECT_FALSE(src::is_playable_video(junk));
  EXPECT_FALSE(src::is_playable_video(source_test::work_dir() / "absent.mp4"));
  EXPECT_TRUE(src::is_playable_media(video));
  EXPECT_TRUE(src::is_playable_media(sound));
  EXPECT_FALSE(src::is_playable_media(junk));
}

}  // namespace

namespace {

// A source whose index is intact but whose data stops at 37%.
path truncated(const std::string& name, const std::vector<std::string>& codec) {
  // The codec options are added after both inputs, because ffmpeg applies options to the next file
  // named and these belong to the output.
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=10", "-f", "lavfi",
                                   "-i", "sine=duration=10"};
  args.insert(args.end(), codec.begin(), codec.end());
  // faststart moves the MP4 index to the front of the file. Without it the index would sit at the
  // end and be cut off with the data, and the source would fail to open at all.
  args.insert(args.end(), {"-c:a", "aac", "-movflags", "+faststart", "-shortest"});
  auto whole = source_test::fixture("whole-" + name, args);
  auto cut = source_test::work_dir() / name;
  // The cut is made on a copy, so the whole fixture stays intact, and overwriting lets a repeated
  // run start again from the full file.
  std::filesystem::copy_file(whole, cut, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::resize_file(cut, std::filesystem::file_size(whole) * 37 / 100);
  return cut;
}

// The probe reads the intact index and still reports 10 s, so the damage shows only when the
// output's length is compared with the expected one. Both the copy and the transcode path must
// notice it and leave neither a proxy nor a work file.
TEST(PrepareSource, ATruncatedSourceFailsInsteadOfGivingAShortProxy) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"cut-h264.mp4", {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}},  // copied
      {"cut-mpeg4.mp4", {"-c:v", "mpeg4"}},                                                  // transcoded
  };
  for (const auto& [name, codec] : cases) {
    SCOPED_TRACE(name);
    auto source = truncated(name, codec);
    EXPECT_NEAR(probed(source).duration_secs, 10, 0.1);  // the index still says 10 s
    const std::string id = "cut-" + std::to_string(&name - &cases[0].first);
    auto proxy = src::prepare_source_with(EncoderChoice{}, nullptr, id, source, proxies(), std::nullopt);
    ASSERT_FALSE(proxy);
    EXPECT_EQ(proxy.error().kind, error::ErrorKind::Ffmpeg);
    EXPECT_THAT(proxy.error().text, HasSubstr("s of the 10.0 s expected: the source is truncated or corrupt"));
    EXPECT_EQ(error::classify(proxy.error()).msg.key, "error.ffmpeg.damaged");
    EXPECT_FALSE(std::filesystem::exists(proxies() / (id + ".mp4")));
    EXPECT_EQ(work_files(proxies(), id), 0u);
  }
}

// A copy of `good` named `name` with garbage written over the bytes from
// `from` to `to` (fractions of its size).
path damaged_copy(const path& good, const std::string& name, double from, double to) {
  auto damaged = source_test::work_dir() / name;
  std::filesystem::copy_file(good, damaged, std::filesystem::copy_options::overwrite_existing);
  const auto size = std::filesystem::file_size(damaged);
  const auto end = static_cast<std::uintmax_t>(static_cast<double>(size) * to);
  // Opened for reading and writing so that the existing content stays; opening for output alone
  // would empty the file.
  std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
  // Damages short stretches 509 bytes apart instead of the whole range. The bound keeps each one
  // in front of `end`, so the file never grows. With 100,000 bytes and 0.4 to 0.6, it starts at
  // 40,000 and makes 40 writes, the last at 59,851.
  for (auto at = static_cast<std::uintmax_t>(static_cast<double>(size) * from); at + 64 < end; at += 509) {
    file.seekp(static_cast<std::streamoff>(at));
    file.write("\x00\x00\x01\xff garbage garbage garbage garbage garbage garbage garbage", 64);
  }
  return damaged;
}

TEST(CheckOutput, APictureThatDoesNotDecodeIsRefused) {
  auto good = source_test::av_clip("decode4s.mp4", 320, 240, 25, 4.0);
  EXPECT_TRUE(src::check_output(good, 4.0));
  // The file itself is intact; it is refused because 4 s of content falls short of the 6 s asked
  // for.
  EXPECT_FALSE(src::check_output(good, 6.0));  // shorter than its window

  // Garbage over the back three quarters, as from a second writer of the same file.
  auto damaged = damaged_copy(good, "damaged.mp4", 0.25, 1.0);
  auto checked = src::check_output(damaged, 4.0);
  ASSERT_FALSE(checked);
  EXPECT_EQ(error::classify(checked.error()).msg.key, "error.ffmpeg.damaged");
}

TEST(PrepareSource, ASourceDamagedInTheMiddleIsTranscodedPastTheDamage) {
  // Copyable H.264 and AAC, with a damaged stretch in its middle as a bad
  // sector or an interrupted transfer leaves: a copy keeps the damage.
  auto good = source_test::av_clip("middle6s.mp4", 320, 240, 25, 6.0);
  auto source = damaged_copy(good, "damaged-middle.mp4", 0.4, 0.6);
  // Guards the premise: if the damaged source still decoded whole, a plain copy would be good
  // enough and the fallback would never run.
  ASSERT_FALSE(src::check_output(source, 6.0)) << "the fixture must not decode whole";

  testing::internal::CaptureStderr();
  auto proxy = src::prepare_source_with(kSoftware, nullptr, "damaged-middle", source, proxies(), std::nullopt);
  auto log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(proxy) << proxy.error().text;
  EXPECT_THAT(log, HasSubstr("transcoding instead"));
  // Checks the proxy for the full 6 s, so the transcode must have gone on past the damage and not
  // ended where it began.
  EXPECT_TRUE(src::check_output(*proxy, 6.0));
  EXPECT_NEAR(probed(*proxy).duration_secs, 6.0, 0.2);
  EXPECT_EQ(work_files(proxies(), "damaged-middle"), 0u);
}

TEST(PrepareSource, TwoRunsOfOneVideoAtOnceNeverShareAWorkFile) {
  // Both runs start their tool only once both are there, as when a resume
  // meets the tool of a run that was killed with the application.
  const auto gate = source_test::work_dir() / "gate";
  std::filesystem::remove_all(gate);
  std::filesystem::create_directories(gate);
  source_test::StandInTool ffmpeg(
      "ffmpeg", "case \"$*\" in *.part.mp4*) touch '" + gate.string() + "/'$$\n"
                "  while [ $(ls '" + gate.string() + "' | wc -l) -lt 2 ]; do sleep 0.02; done;; esac\n"
                "exec /usr/bin/ffmpeg \"$@\"\n");
  auto source = source_test::av_clip("twice.mp4", 320, 240, 25, 2.0);
  auto run = [&] { return src::prepare_source_with(EncoderChoice{}, nullptr, "twice", source, proxies(), std::nullopt); };
  // The async policy is required: a deferred run would start only at `first.get()`, while the run
  // on this thread waits at the gate for it, and the script's loop has no time limit.
  auto first = std::async(std::launch::async, run);
  auto second = run();
  auto other = first.get();
  ASSERT_TRUE(second) << second.error().text;
  ASSERT_TRUE(other) << other.error().text;
  // Both runs end at the same proxy path, so a full decode shows that the file there is one run's
  // complete output and not a mix of the two.
  EXPECT_TRUE(src::check_output(proxies() / "twice.mp4", 2.0));
  EXPECT_EQ(work_files(proxies(), "twice"), 0u);
}

}  // namespace
