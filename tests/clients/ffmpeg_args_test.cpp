/*
 * Compares ffmpeg argument lists with exact expected lists, and the readers of ffmpeg's output
 * with known text, without starting ffmpeg. Order is checked as strictly as content, because
 * ffmpeg applies an option to the next input or output file named after it. Checks by index count
 * from "-hide_banner" at 0, so an argument added near the front shifts them. The tests share no
 * state.
 */
#include "clients/ffmpeg_args.hpp"
#include "clients/ffmpeg_frames.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace ff = clients::ffmpeg;
using ff::Args;
using ff::EncoderBackend;

namespace {

TEST(EncoderTables, EveryBackendSpellsItsArguments) {
  struct Row {
    EncoderBackend backend;
    const char* name;
    // on_gpu and off_gpu are the results of hwaccel_args for true and false. For hardware backends
    // the first names an output format that keeps decoded frames in GPU memory; the second leaves
    // it out, so CPU filters can read them.
    Args on_gpu, off_gpu, speed;
    const char* pix_fmt;
  };
  const Row rows[] = {
      {EncoderBackend::Nvenc, "h264_nvenc", {"-hwaccel", "cuda", "-hwaccel_output_format", "cuda"}, {"-hwaccel", "auto"},
       {"-preset", "p1"}, "yuv420p"},
      {EncoderBackend::Qsv, "h264_qsv", {"-hwaccel", "qsv", "-hwaccel_output_format", "qsv"}, {"-hwaccel", "auto"},
       {"-preset", "veryfast"}, "nv12"},
      {EncoderBackend::Amf, "h264_amf", {"-hwaccel", "d3d11va", "-hwaccel_output_format", "d3d11"}, {"-hwaccel", "auto"},
       {"-quality", "speed"}, "yuv420p"},
      {EncoderBackend::VideoToolbox, "h264_videotoolbox",
       {"-hwaccel", "videotoolbox", "-hwaccel_output_format", "videotoolbox"}, {"-hwaccel", "videotoolbox"}, {}, "yuv420p"},
      {EncoderBackend::Software, "libx264", {}, {}, {"-preset", "veryfast"}, "yuv420p"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ff::encoder_name(r.backend), r.name);
    EXPECT_EQ(ff::hwaccel_args(r.backend, true), r.on_gpu);
    EXPECT_EQ(ff::hwaccel_args(r.backend, false), r.off_gpu);
    EXPECT_EQ(ff::encoder_speed_args(r.backend), r.speed);
    EXPECT_EQ(ff::pixel_format(r.backend), r.pix_fmt);
  }
  // With no GPU scaler for Software the result tests false, and the proxy chain uses plain scale.
  EXPECT_FALSE(ff::gpu_scale_filter(EncoderBackend::Software));
  EXPECT_EQ(ff::gpu_scale_filter(EncoderBackend::Amf), "vpp_amf");
}

TEST(NumberFormats, SecondsAndShortestDecimals) {
  EXPECT_EQ(ff::secs3(12.5), "12.500");
  EXPECT_EQ(ff::secs3(0), "0.000");
  EXPECT_EQ(ff::secs3(2.0004), "2.000");
  // Widened to double, 0.3f is about 0.300000012, so the digits must be chosen at float precision
  // to give "0.3".
  EXPECT_EQ(ff::shortest(0.3f), "0.3");
  EXPECT_EQ(ff::shortest(8.0f), "8");
  EXPECT_EQ(ff::shortest(7.5f), "7.5");
  EXPECT_EQ(ff::shortest(0.00001f), "0.00001");  // never an exponent
  EXPECT_EQ(ff::shortest(2.0), "2");
}

TEST(PathArguments, APathThatLooksLikeAnOptionCannotBeReadAsOne) {
  EXPECT_EQ(ff::path_arg("-y.mp4"), "file:-y.mp4");
  // A dash or space further in needs no prefix: the path is one list element.
  EXPECT_EQ(ff::path_arg("/tmp/a -b.mp4"), "/tmp/a -b.mp4");
  EXPECT_EQ(ff::trim_copy_args("-i", "-out.mp4", std::nullopt, ff::PreviewIndex::Edited)[3], "file:-i");
  EXPECT_EQ(ff::trim_copy_args("-i", "-out.mp4", std::nullopt, ff::PreviewIndex::Edited).back(), "file:-out.mp4");
}

TEST(TrimCopyArgs, GoldenLists) {
  // The "?" in "0:a:0?" makes the audio stream optional, so a silent video can still be copied.
  EXPECT_EQ(ff::trim_copy_args("in.mkv", "out.mp4", std::nullopt, ff::PreviewIndex::Edited),
            (Args{"-hide_banner", "-nostdin", "-i", "in.mkv", "-map", "0:v:0", "-map", "0:a:0?", "-c", "copy",
                  "-chunk_duration", "1000000", "-movflags", "+faststart", "-progress", "pipe:1", "-nostats", "-y", "out.mp4"}));
  // Plain writes no edit list, so audio packets that end at or before zero are dropped instead:
  // pts -1024 with duration 1024 gives 0 and goes, pts -500 gives 524 and stays.
  EXPECT_EQ(ff::trim_copy_args("in.mkv", "out.mp4", std::nullopt, ff::PreviewIndex::Plain),
            (Args{"-hide_banner", "-nostdin", "-i", "in.mkv", "-map", "0:v:0", "-map", "0:a:0?", "-c", "copy", "-bsf:a",
                  "noise=drop=lte(pts+duration\\,0)", "-use_editlist", "0", "-chunk_duration", "1000000", "-movflags",
                  "+faststart+negative_cts_offsets", "-progress", "pipe:1", "-nostats", "-y", "out.mp4"}));
  // A trimmed copy starts mid-group: only an edit list hides its lead-in.
  for (const auto index : {ff::PreviewIndex::Edited, ff::PreviewIndex::Plain}) {
    // The second number of TrimWindow is a length, not an end: 12.5 and 30 cover 12.5 s to 42.5 s.
    EXPECT_EQ(ff::trim_copy_args("in.mkv", "out.mp4", ff::TrimWindow{12.5, 30}, index),
              (Args{"-hide_banner", "-nostdin", "-ss", "12.500", "-i", "in.mkv", "-t", "30.000", "-map", "0:v:0", "-map",
                    "0:a:0?", "-c", "copy", "-chunk_duration", "1000000", "-movflags", "+faststart", "-progress", "pipe:1",
                    "-nostats", "-y", "out.mp4"}));
  }
  // The window's presence decides, not its value: a start of 0 still writes "-ss".
  auto at_zero = ff::trim_copy_args("in.mkv", "out.mp4", ff::TrimWindow{0, 5}, ff::PreviewIndex::Plain);
  EXPECT_EQ(at_zero[2], "-ss");
  EXPECT_EQ(at_zero[3], "0.000");
}

TEST(ProxyArgs, GoldenListWithWindowOnSoftware) {
  ff::ProxyParams p{.width = "-2", .height = 720, .fps_capped = true, .max_fps = 30, .keyframe_interval = 60,
                    .video_kbps = 2500, .gpu_scale = true, .hdr_tonemap = false};
  // gpu_scale is set, yet Software gets plain scale. The preset is "ultrafast", not the "veryfast"
  // that encoder_speed_args returns for Software, so changing that table does not change this
  // list.
  EXPECT_EQ(ff::proxy_args("in.mp4", "proxy.mp4", EncoderBackend::Software, p, ff::TrimWindow{12.5, 30}, ff::PreviewIndex::Plain),
            (Args{"-hide_banner", "-nostdin", "-ss", "12.500", "-i", "in.mp4", "-vf", "fps=30,scale=w=-2:h=720", "-t",
                  "30.000", "-c:v", "libx264", "-preset", "ultrafast", "-g", "60", "-b:v", "2500k", "-c:a", "aac", "-b:a",
                  "128k", "-chunk_duration", "1000000", "-movflags", "+faststart", "-progress", "pipe:1", "-nostats", "-y", "proxy.mp4"}));
}

TEST(ProxyArgs, DecodingArgumentsAndChainFollowTheParams) {
  ff::ProxyParams p{.width = "1280", .height = 720, .fps_capped = true, .max_fps = 30, .gpu_scale = true};
  auto nvenc = ff::proxy_args("in.mp4", "out.mp4", EncoderBackend::Nvenc, p, std::nullopt, ff::PreviewIndex::Edited);
  EXPECT_EQ(Args(nvenc.begin(), nvenc.begin() + 6),
            (Args{"-hide_banner", "-nostdin", "-hwaccel", "cuda", "-hwaccel_output_format", "cuda"}));
  // fps comes before the scaler, so frames dropped by the cap are not scaled.
  EXPECT_THAT(nvenc, testing::Contains("fps=30,scale_cuda=w=1280:h=720"));
  EXPECT_THAT(nvenc, testing::Not(testing::Contains("-ss")));
  EXPECT_THAT(nvenc, testing::Not(testing::Contains("-t")));

  p.hdr_tonemap = true;
  auto hdr = ff::proxy_args("in.mp4", "out.mp4", EncoderBackend::Nvenc, p, std::nullopt, ff::PreviewIndex::Edited);
  // Tone mapping runs in CPU filters, so the CUDA output format has to go although gpu_scale is
  // still true; zscale cannot take frames held in GPU memory.
  EXPECT_EQ(Args(hdr.begin(), hdr.begin() + 4), (Args{"-hide_banner", "-nostdin", "-hwaccel", "auto"}));
  EXPECT_EQ(hdr[5], "in.mp4");
  // Light is made linear in float RGB and moved to bt709 primaries before tone mapping; the last
  // zscale resizes and returns to bt709 in limited range.
  EXPECT_EQ(hdr[7],
            "fps=30,zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
            "zscale=w=1280:h=720:t=bt709:m=bt709:r=tv,format=yuv420p");
  EXPECT_EQ(Args(hdr.begin() + 8, hdr.begin() + 12), (Args{"-c:v", "h264_nvenc", "-preset", "p1"}));

  // A fresh ProxyParams also puts hdr_tonemap back to its default; otherwise the chains below
  // would hold the tone-mapping steps.
  p = ff::ProxyParams{.width = "-2", .height = 720, .fps_capped = false, .gpu_scale = false};
  EXPECT_EQ(ff::proxy_filter_chain(EncoderBackend::Qsv, p), "scale=w=-2:h=720");
  p.gpu_scale = true;
  EXPECT_EQ(ff::proxy_filter_chain(EncoderBackend::Amf, p), "vpp_amf=w=-2:h=720");
}

TEST(ImportArgs, GoldenLists) {
  EXPECT_EQ(ff::audio_trim_copy_args("song.mp3", "cut.mp3", 1.5, 20),
            (Args{"-hide_banner", "-nostdin", "-ss", "1.500", "-i", "song.mp3", "-t", "20.000", "-map", "0:a:0", "-c",
                  "copy", "-progress", "pipe:1", "-nostats", "-y", "cut.mp3"}));
  // "0:a?" maps all audio streams, where the video trim copy takes the first one.
  EXPECT_EQ(ff::import_transcode_args("f.mov", "f.mp4", 2, 3, EncoderBackend::Qsv, 8000),
            (Args{"-hide_banner", "-nostdin", "-hwaccel", "auto", "-ss", "2.000", "-i", "f.mov", "-t", "3.000", "-map",
                  "0:v:0", "-map", "0:a?", "-c:v", "h264_qsv", "-preset", "veryfast", "-pix_fmt", "nv12", "-b:v",
                  "8000k", "-c:a", "aac", "-b:a", "160k", "-movflags", "+faststart", "-progress", "pipe:1", "-nostats",
                  "-y", "f.mp4"}));
  auto software = ff::import_transcode_args("f.mov", "f.mp4", 0, 1, EncoderBackend::Software, 4000);
  EXPECT_EQ(software[2], "-ss");
  EXPECT_THAT(software, testing::Contains("yuv420p"));
  auto vt = ff::import_transcode_args("f.mov", "f.mp4", 0, 1, EncoderBackend::VideoToolbox, 4000);
  EXPECT_EQ(Args(vt.begin() + 2, vt.begin() + 4), (Args{"-hwaccel", "videotoolbox"}));
  EXPECT_THAT(vt, testing::Not(testing::Contains("-preset")));
}

TEST(AnalysisArgs, SceneDetect) {
  auto whole = ff::scene_detect_args("in.mp4", 0.3f, 144, std::nullopt, 0);
  // Here showinfo's log is the result and the null muxer discards the frames. showinfo follows
  // select, so it reports just the frames scoring above the threshold.
  EXPECT_EQ(whole, (Args{"-hide_banner", "-nostdin", "-skip_loop_filter", "all", "-flags2", "fast", "-i", "in.mp4",
                         "-an", "-vf", "scale=-2:144:flags=neighbor,select='gt(scene\\,0.3)',showinfo", "-f", "null",
                         "-"}));
  auto ranged = ff::scene_detect_args("in.mp4", 0.3f, 144, ff::MsRange{1500, 4000}, 0);
  EXPECT_EQ(ranged.size(), 18u);
  // MsRange holds a start and an end, unlike TrimWindow: 4000 - 1500 = 2500 ms becomes "-t 2.500".
  EXPECT_EQ(Args(ranged.begin() + 2, ranged.begin() + 6), (Args{"-ss", "1.500", "-t", "2.500"}));
  // An end before the start gives a length of zero, not a negative one.
  auto backwards = ff::scene_detect_args("in.mp4", 0.3f, 144, ff::MsRange{4000, 1500}, 0);
  EXPECT_EQ(backwards[5], "0.000");
  // A decoder's thread count is an input option: before "-i", or ffmpeg gives it to the output.
  auto sized = ff::scene_detect_args("in.mp4", 0.3f, 144, ff::MsRange{1500, 4000}, 2);
  EXPECT_EQ(Args(sized.begin() + 6, sized.begin() + 8), (Args{"-threads", "2"}));
  EXPECT_EQ(sized[12], "-i");
}

TEST(AnalysisArgs, ExtractAudioWritesBothFilesInOnePass) {
  auto args = ff::extract_audio_args("in.mp4", "v.audio.wav", "v.peaks.wav");
  // Output options count for one output file, so the mapping, rate and codec are repeated for the
  // second.
  EXPECT_EQ(args, (Args{"-hide_banner", "-nostdin", "-progress", "pipe:1", "-nostats", "-y", "-i", "in.mp4",
                        "-map", "0:a:0", "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", "v.audio.wav",
                        "-map", "0:a:0", "-vn", "-ac", "1", "-ar", "48000", "-c:a", "pcm_s16le", "v.peaks.wav"}));
  // Cut to a run's window on the input, so both files hold the same stretch.
  auto cut = ff::extract_audio_args("in.mp4", ff::TrimWindow{12.5, 30}, "v.audio.wav", "v.peaks.wav");
  // "-t" stands before "-i" here; after it, it would bound only the first output.
  EXPECT_EQ(Args(cut.begin() + 6, cut.begin() + 12), (Args{"-ss", "12.500", "-t", "30.000", "-i", "in.mp4"}));
  EXPECT_EQ(Args(cut.begin() + 12, cut.end()), Args(args.begin() + 8, args.end()));
}

TEST(AnalysisArgs, FrameStreams) {
  // rawvideo has no frame headers, so a reader must know the size: 960 * 960 * 3 = 2764800 bytes
  // for rgb24, and 256 * 256 = 65536 for the gray frames below.
  EXPECT_EQ(ff::face_frames_args("in.mp4", 8.0f, 960, 0),
            (Args{"-hide_banner", "-nostdin", "-loglevel", "error", "-hwaccel", "auto", "-i", "in.mp4", "-an", "-vf",
                  "fps=8,scale=960:960", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"}));
  EXPECT_EQ(ff::asd_crop_frames_window_args("in.mp4", 7.5f, 256, 1.25, 2, 3),
            (Args{"-hide_banner", "-nostdin", "-loglevel", "error", "-hwaccel", "auto", "-threads", "3", "-ss", "1.250",
                  "-i", "in.mp4", "-t", "2.000", "-an", "-vf", "fps=7.5,scale=256:256", "-f", "rawvideo", "-pix_fmt",
                  "gray", "pipe:1"}));
  EXPECT_EQ(ff::face_frames_window_args("in.mp4", 8, 960, 0, 1, 0)[18], "rgb24");
  EXPECT_EQ(ff::asd_crop_frames_args("in.mp4", 25, 256, 0)[14], "gray");
  const auto sized = ff::face_frames_sized_args("in.mp4", 8, 912, 512, ff::TrimWindow{4, 2}, 1);
  EXPECT_EQ(Args(sized.begin() + 6, sized.begin() + 8), (Args{"-threads", "1"}));
  EXPECT_EQ(sized[14], "-i");
  // Headerless 16-bit mono: 1.5 s at 16000 Hz is 48000 bytes.
  EXPECT_EQ(ff::asd_audio_args("in.mp4", 3, 1.5),
            (Args{"-hide_banner", "-nostdin", "-loglevel", "error", "-ss", "3.000", "-i", "in.mp4", "-t", "1.500",
                  "-map", "0:a:0", "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", "-f", "s16le", "pipe:1"}));
}

TEST(AnalysisArgs, Filmstrip) {
  // select keeps the first frame, then the first one in each new 2-second slot. Key frames at 0,
  // 1.5, 2.5, 3.9 and 4.1 fall in slots 0, 0, 1, 1 and 2, so 0, 2.5 and 4.1 stay. showinfo logs at
  // "info" level, so a quieter level would lose the times.
  EXPECT_EQ(ff::filmstrip_strip_args("in.mp4", 4.5, 60, 2.0, 90, true, "f_%04d.jpg"),
            (Args{"-hide_banner", "-nostdin", "-nostats", "-loglevel", "info", "-discard:v", "nokey", "-skip_frame",
                  "nokey", "-ss", "4.500", "-t", "60.000", "-i", "in.mp4", "-an", "-sn", "-dn", "-vf",
                  "select='isnan(prev_selected_t)+gt(floor(t/2),floor(prev_selected_t/2))',showinfo,scale=-2:90",
                  "-fps_mode", "passthrough", "-q:v", "5", "-y", "f_%04d.jpg"}));
  // false leaves out the four key-frame arguments, which moves "-ss" up to index 5.
  EXPECT_EQ(ff::filmstrip_strip_args("in.mp4", 0, 8, 0.5, 90, false, "f_%04d.jpg")[5], "-ss");
}

TEST(OutputReaders, OutTimeUs) {
  EXPECT_EQ(ff::parse_out_time_us("out_time_us=2500000"), 2500000u);
  EXPECT_EQ(ff::parse_out_time_us("  out_time_us= +12000000 \r"), 12000000u);
  // Space is accepted around the value but not before "=", and a number too large for 64 bits is
  // refused, not clamped.
  for (const char* line : {"out_time_us=N/A", "out_time_us=-5000", "out_time_ms=2500", "out_time_us=", "out_time_us=+",
                           "out_time_us =5", "out_time_us=99999999999999999999", "frame=5"}) {
    EXPECT_FALSE(ff::parse_out_time_us(line)) << line;
  }
}

TEST(OutputReaders, PtsTime) {
  // Digits past the millisecond are cut, not rounded: 12.3456 gives 12345, not 12346.
  EXPECT_EQ(ff::parse_pts_time("[Parsed_showinfo_2 @ 0x1] n:0 pts:123 pts_time:12.3456 duration:1"), 12345);
  EXPECT_EQ(ff::parse_pts_time("pts_time:5"), 5000);
  EXPECT_EQ(ff::parse_pts_time("pts_time:0.0004"), 0);
  EXPECT_EQ(ff::parse_pts_time("pts_time:12."), 12000);
  EXPECT_EQ(ff::parse_pts_time("pts_time:.5"), 500);
  EXPECT_EQ(ff::parse_pts_time("pts_time:1e30"), 1000);  // the run stops at "e"
  // Unlike parse_out_time_us, this reader clamps an overflowing time to the largest value.
  EXPECT_EQ(ff::parse_pts_time("pts_time:99999999999999999999999"), std::numeric_limits<std::int64_t>::max());
  // The number must begin right after the colon, with no space or sign, and hold at least one
  // digit and at most one dot.
  for (const char* line : {"no marker", "pts_time: 5", "pts_time:-5", "pts_time:1.2.3", "pts_time:."}) {
    EXPECT_FALSE(ff::parse_pts_time(line)) << line;
  }
}

TEST(OutputReaders, MeanVolume) {
  EXPECT_EQ(ff::parse_mean_volume("[Parsed_volumedetect_0 @ 0x1] mean_volume: -23.4 dB\nmax_volume: -3 dB"), -23.4);
  EXPECT_EQ(ff::parse_mean_volume("mean_volume:-20.0 dB"), -20.0);
  // Minus infinity is a real reading, for digital silence, and must stay distinct from no reading.
  EXPECT_EQ(ff::parse_mean_volume("mean_volume: -inf dB"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(ff::parse_mean_volume("mean_volume: -1 dB mean_volume: -2 dB"), -1.0);
  EXPECT_EQ(ff::parse_mean_volume("mean_volume: +1.5e1"), 15.0);
  // The word after the marker must be a number as a whole, so "3x" is refused instead of read as
  // 3.
  for (const char* text : {"max_volume: -3 dB", "mean_volume: dB", "mean_volume:   ", "mean_volume: --3", "mean_volume: 3x"}) {
    EXPECT_FALSE(ff::parse_mean_volume(text)) << text;
  }
}

}  // namespace
