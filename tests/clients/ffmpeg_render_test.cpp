/*
 * Checks the two halves of a render command: render_graph_text gives the filter graph and
 * render_filter_graph the ffmpeg arguments, both from the same RenderGraphInput. The halves must
 * agree, since the graph refers to inputs by their place among the arguments and the arguments map
 * the labels with which the graph ends. Most tests compare the text alone and start nothing. The
 * last one runs ffmpeg on a made-up recording, and for that the graph has to be written to
 * graph_script first, because the arguments only name that file.
 */
#include "clients/ffmpeg_render.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "clients/ffmpeg_probe.hpp"
#include "clients/ffmpeg_tool.hpp"
#include "support/media_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ff = clients::ffmpeg;
using ff::Args;
using testing::HasSubstr;

namespace {

// Uses most features at once: a segment with its own filter and one without, an overlay whose path
// has an apostrophe, a looped song, a muted span and music. The segments last 2.5 s and 2.25 s,
// together 4.75 s, which is also the length of the music.
ff::RenderGraphInput worked_example() {
  ff::RenderGraphInput in;
  in.source = "in.mp4";
  in.output = "out.mp4";
  in.graph_script = "work/graph.txt";
  in.encoder = ff::EncoderBackend::Software;
  in.segments = {{12.5, 15.0, "scale=1080:1920"}, {20.0, 22.25, std::nullopt}};
  in.gop = 60;
  in.video_kbps = 2500;
  in.overlays = {{"/data/logo's.png", "format=rgba", "x=10:y=20"}};
  in.extra_inputs = {{ff::ExtraInputKind::Looped, 0, "song.mp3"}};
  in.audio.muted = {{1.0, 1.5}};
  in.audio.music = {{"volume=-18.0dB", 1, 3.0, 4.75, 250}};
  return in;
}

// Each segment is cut by source time and then shifted to start at 0, so its own filter sees times
// from 0. Muting follows the joining and so counts in output time. It works on blocks of 64
// samples because the volume filter switches only between blocks, and 1024 would make the edges
// coarser. The music runs from 3.0 to 3.0 + 4.75 = 7.75 and is delayed by 250 ms.
TEST(RenderGraph, WorkedExampleGraphAndArguments) {
  auto args = ff::render_filter_graph(worked_example());
  EXPECT_EQ(ff::render_graph_text(worked_example()),
      "[0:v]trim=start=12.500:end=15.000,setpts=PTS-12.500/TB,scale=1080:1920,setpts=PTS-STARTPTS[v0];"
      "[0:a]atrim=start=12.500:end=15.000,asetpts=PTS-STARTPTS[a0];"
      "[0:v]trim=start=20.000:end=22.250,setpts=PTS-20.000/TB,setpts=PTS-STARTPTS[v1];"
      "[0:a]atrim=start=20.000:end=22.250,asetpts=PTS-STARTPTS[a1];"
      "[v0][a0][v1][a1]concat=n=2:v=1:a=1[vc][xa_c];[vc]null[vw0];"
      "movie=filename='/data/logo\\'\\''s.png':format_opts=pattern_type=none,format=rgba[wm0];[vw0][wm0]overlay=x=10:y=20[v];"
      "[xa_c]asetnsamples=n=64:p=0,volume=0:enable='between(t,1.000,1.500)',asetnsamples=n=1024:p=0[xa_v];"
      "[1:a]atrim=start=3.000:end=7.750,asetpts=PTS-STARTPTS,volume=-18.0dB,adelay=250:all=1[xa_m0];"
      "[xa_v]pan=stereo|FL=FL+FC|FR=FR+FC[xa_v_w];[xa_m0]pan=stereo|FL=FL+FC|FR=FR+FC[xa_m0_w];"
      "[xa_v_w][xa_m0_w]amix=inputs=2:duration=first:dropout_transition=0:normalize=0[aout]");
  // The seek goes to the earliest segment start, and "-copyts" keeps the source's own times after
  // it, without which the cuts at 12.500 and 20.000 would miss. The song is input 1. The logo is
  // opened by the graph itself, so it takes no input number.
  EXPECT_EQ(args, (Args{"-hide_banner", "-nostdin", "-ss", "12.500", "-copyts", "-i", "in.mp4", "-stream_loop", "-1",
                        "-i", "song.mp3", "-filter_complex_script", "work/graph.txt", "-map", "[v]", "-map", "[aout]", "-c:v", "libx264",
                        "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "60", "-b:v", "2500k", "-c:a", "aac",
                        "-b:a", "128k", "-movflags", "+faststart", "-progress", "pipe:1", "-nostats", "-y",
                        "out.mp4"}));
}

TEST(RenderGraph, PlainVoiceWithoutOverlaysOrTracks) {
  ff::RenderGraphInput in;
  in.source = "in.mp4";
  in.output = "out.mp4";
  in.segments = {{0, 1, std::nullopt}};
  // With nothing to mix, the sound ends at [xa_v], and that label is mapped instead of [aout]. The
  // empty filters null and anull are there to give the streams their expected labels.
  auto graph = ff::render_graph_text(in);
  EXPECT_THAT(graph, HasSubstr("[vc]null[v];[xa_c]anull[xa_v]"));
  EXPECT_TRUE(graph.ends_with(";[xa_c]anull[xa_v]"));
  EXPECT_THAT(ff::render_filter_graph(in), testing::Contains("[xa_v]"));

  in.video_filter = "eq=contrast=1.1";
  in.audio.muted = {{0.25, 0.5}};
  in.audio.voice_filter = "volume=2";
  graph = ff::render_graph_text(in);
  EXPECT_THAT(graph, HasSubstr("[vc]eq=contrast=1.1[v]"));
  // The muted span comes before the voice filter, so the filter works on sound that is already
  // silenced.
  EXPECT_THAT(graph, HasSubstr(";[xa_c]asetnsamples=n=64:p=0,volume=0:enable='between(t,0.250,0.500)',"
                               "asetnsamples=n=1024:p=0,volume=2[xa_v]"));
}

TEST(RenderGraph, SegmentsOutOfSourceOrderSeekToTheEarliestStart) {
  ff::RenderGraphInput in;
  in.source = "in.mp4";
  in.output = "out.mp4";
  in.segments = {{20.0, 22.0, std::nullopt}, {5.0, 6.0, std::nullopt}};
  auto args = ff::render_filter_graph(in);
  // The first two arguments are general options, so the seek starts at the third. It uses 5.0, the
  // smaller start, though that segment comes second.
  EXPECT_EQ(Args(args.begin() + 2, args.begin() + 5), (Args{"-ss", "5.000", "-copyts"}));

  in.master = ff::MasterVideo{"master.mp4", 0.0, 4.0, std::nullopt};
  args = ff::render_filter_graph(in);
  auto master_at = std::find(args.begin(), args.end(), "master.mp4");
  ASSERT_NE(master_at, args.end());
  // The arguments run "-ss", time, "-i", name, so the time stands two before the name.
  EXPECT_EQ(*(master_at - 2), "7.000");  // 4.0 + 5.0 - 2.0
}

TEST(RenderGraph, MasterSuppliesThePicture) {
  ff::RenderGraphInput in;
  in.source = "proxy.mp4";
  in.output = "out.mp4";
  in.encoder = ff::EncoderBackend::Nvenc;
  in.segments = {{0.5, 2.0, std::nullopt}};
  in.extra_inputs = {{ff::ExtraInputKind::Still, 30, "broll.png"}, {ff::ExtraInputKind::Plain, 0, "fx.wav"}};
  in.master = ff::MasterVideo{"master.mp4", 0.5, 1.0, "30"};
  auto args = ff::render_filter_graph(in);
  auto graph = ff::render_graph_text(in);
  // Inputs are numbered in the order given: proxy 0, still picture 1, effect 2 and master 3, hence
  // [3:v] in the graph. The proxy supplies only sound, so "-vn" turns its picture off. The
  // master's seek would be 1.0 + 0.5 - 2.0 = -0.5 and is held at 0.000.
  EXPECT_EQ(Args(args.begin(), args.begin() + 22),
            (Args{"-hide_banner", "-nostdin", "-ss", "0.500", "-copyts", "-vn", "-i", "proxy.mp4", "-loop", "1",
                  "-framerate", "30.000", "-i", "broll.png", "-i", "fx.wav", "-hwaccel", "auto", "-ss", "0.000", "-i",
                  "master.mp4"}));
  EXPECT_TRUE(graph.starts_with("[3:v]setpts=PTS-0.500000/TB,fps=30,trim=start=0.500:end=2.000,")) << graph;
  EXPECT_THAT(graph, HasSubstr("[0:a]atrim=start=0.500:end=2.000"));

  // Before the proxy is made the sound comes from the original too: sought
  // and shifted onto the proxy's timeline like the picture.
  in.source = "master.mp4";
  // The seek becomes 62.25 + 0.5 = 62.750 in the original's time. The graph takes the 62.25 off
  // again, so the cut still reads 0.500 to 2.000.
  in.source_offset_s = 62.25;
  args = ff::render_filter_graph(in);
  graph = ff::render_graph_text(in);
  EXPECT_EQ(Args(args.begin(), args.begin() + 8),
            (Args{"-hide_banner", "-nostdin", "-ss", "62.750", "-copyts", "-vn", "-i", "master.mp4"}));
  EXPECT_THAT(graph, HasSubstr("[0:a]asetpts=PTS-62.250000/TB,atrim=start=0.500:end=2.000"));
}

TEST(RenderGraph, SharedInputsAreSplitAndTracksMix) {
  ff::RenderGraphInput in;
  in.source = "in.mp4";
  in.output = "out.mp4";
  in.encoder = ff::EncoderBackend::Qsv;
  in.segments = {{0, 4, std::nullopt}};
  // The effect and the music both use input 2, so its sound is split into two numbered copies,
  // handed out in the order effects, music, broll. Input 1 has one user and is read directly. The
  // music's delay of -100 is raised to 0, and the broll's sound runs from 1.0 to 1.0 + 2.0 = 3.0.
  in.audio.effects = {{2, 500, 0.75}};
  in.audio.music = {{"volume=0.5", 2, 0, 4, -100}};
  in.audio.broll = {{"volume=0.2", 1, 1.0, 2.0, 1000}};
  auto args = ff::render_filter_graph(in);
  auto graph = ff::render_graph_text(in);
  // The voice must be the first input of the mix, because "duration=first" takes the length from
  // it. The pan step turns each track into stereo and sends a mono track's only channel to both
  // sides.
  EXPECT_THAT(graph, HasSubstr(";[2:a]asplit=2[xa_i2_0][xa_i2_1];[xa_i2_0]atrim=duration=0.750,asetpts=PTS-STARTPTS,"
                               "adelay=500:all=1[xa_s0];[xa_i2_1]atrim=start=0.000:end=4.000,asetpts=PTS-STARTPTS,"
                               "volume=0.5,adelay=0:all=1[xa_m0];[1:a]atrim=start=1.000:end=3.000,asetpts=PTS-STARTPTS,"
                               "volume=0.2,adelay=1000:all=1[xa_b0];"
                               "[xa_v]pan=stereo|FL=FL+FC|FR=FR+FC[xa_v_w];[xa_s0]pan=stereo|FL=FL+FC|FR=FR+FC[xa_s0_w];"
                               "[xa_m0]pan=stereo|FL=FL+FC|FR=FR+FC[xa_m0_w];[xa_b0]pan=stereo|FL=FL+FC|FR=FR+FC[xa_b0_w];"
                               "[xa_v_w][xa_s0_w][xa_m0_w][xa_b0_w]amix=inputs=4:duration=first:dropout_transition=0:"
                               "normalize=0[aout]"));
  EXPECT_THAT(args, testing::Contains("nv12"));
  EXPECT_THAT(args, testing::Contains("[aout]"));
}

TEST(RenderGraph, AudioMixInputsHandsOutCopiesInOrder) {
  // The first map says how often each input is used in total, and the second counts the copies
  // already handed out. The counts must be complete before the first label is asked for, since
  // they decide between the plain and the split form.
  std::map<std::uint64_t, std::uint32_t> uses{{1, 1}, {3, 2}}, next;
  EXPECT_EQ(ff::audio_mix_inputs(uses, next, 1), "[1:a]");
  EXPECT_EQ(ff::audio_mix_inputs(uses, next, 3), "[xa_i3_0]");
  EXPECT_EQ(ff::audio_mix_inputs(uses, next, 3), "[xa_i3_1]");
  EXPECT_EQ(next[3], 2u);
}

TEST(FilterEscaping, PathsSurviveBothUnescapingPasses) {
  EXPECT_EQ(ff::escape_filter_value("/a/b.png"), "'/a/b.png'");
  // ffmpeg unescapes twice. The first pass removes the outer quotes and turns \'\'' into \'
  // because a backslash inside quotes is an ordinary character; the second turns \' into the
  // apostrophe. In the same way \: survives the first pass and becomes a colon in the second,
  // instead of ending the option.
  EXPECT_EQ(ff::escape_filter_value("/a:b/it's.ass"), "'/a\\:b/it\\'\\''s.ass'");
  EXPECT_EQ(ff::escape_filter_value("/a\\b"), "'/a\\\\b'");
  // The Windows form turns backslashes into slashes, which need no escaping, and leaves only the
  // drive's colon to protect.
  EXPECT_EQ(ff::escape_filter_value_windows("D:\\clips\\caption.ass"), "'D\\:/clips/caption.ass'");
  EXPECT_EQ(ff::ass_filter("/clips/caption.ass", "/fonts"), "ass=filename='/clips/caption.ass':fontsdir='/fonts'");
}

}  // namespace

namespace {

// A software encoder beside others is given its share of threads; a hardware
// one, or a render alone, is left to ffmpeg.
TEST(RenderGraph, EncoderThreadsOnlyForASharedSoftwareEncoder) {
  struct Case {
    ff::EncoderBackend encoder;
    std::uint32_t threads;
    bool given;
  };
  // A count of 0 means no limit was set, so the option is left out even for the software encoder.
  for (const auto& c : {Case{ff::EncoderBackend::Software, 4, true}, Case{ff::EncoderBackend::Software, 0, false},
                        Case{ff::EncoderBackend::Nvenc, 4, false}}) {
    ff::RenderGraphInput in;
    in.source = "in.mp4";
    in.output = "out.mp4";
    in.encoder = c.encoder;
    in.encoder_threads = c.threads;
    in.segments = {{0.0, 1.0, std::nullopt}};
    const auto args = ff::render_filter_graph(in);
    const auto at = std::find(args.begin(), args.end(), "-threads:v");
    // An ASSERT, because the lines below read the arguments around this place.
    ASSERT_EQ(at != args.end(), c.given) << ff::encoder_name(c.encoder) << " " << c.threads;
    if (c.given) {
      EXPECT_EQ(*(at + 1), "4");
      EXPECT_EQ(*(at - 2), "-c:v") << "the count must follow the encoder it is for";
    }
  }
}

}  // namespace

namespace {

// ffprobe's length of the file's first video stream, in seconds.
double picture_secs(const std::filesystem::path& file) {
  auto run = ff::run_captured("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                   "stream=duration", "-of", "csv=p=0", file.string()},
                              60'000);
  // A failed run gives -1, which cannot pass for a length near 4 s. The picture stream's own
  // duration is read because the file's would be that of the longer sound.
  return run && run->success() ? std::atof(run->out.c_str()) : -1;
}

ff::ProbeInfo probed(const std::filesystem::path& file) {
  auto run = ff::run_captured("/usr/bin/ffprobe", {"-v", "quiet", "-print_format", "json", "-show_format",
                                                   "-show_streams", file.string()},
                              60'000);
  EXPECT_TRUE(run && run->success());
  // An answer that cannot be parsed gives an empty ProbeInfo, and the caller's own checks then
  // fail.
  return run ? ff::parse_probe_info(run->out).value_or(ff::ProbeInfo{}) : ff::ProbeInfo{};
}

}  // namespace

TEST(RenderGraph, APictureThatStopsBeforeItsSoundHoldsItsLastFrame) {
  // 2 s of picture under 4 s of sound, and a clip of all 4 s. The picture is
  // cut from a longer recording by a stream copy, as a phone's editor joins
  // one, so its frames' times do not run evenly to its end.
  const auto dir = test_support::process_temp_dir("brolvek-picture-end");
  const auto recording = test_support::make_media(
      dir, "recording.mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=3", "-f", "lavfi", "-i", "sine=duration=4",
       "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-t", "4"});
  // "-t 2" with a stream copy keeps the first two seconds of the encoded pictures and drops the
  // sound. The next step pairs them with the recording's full four seconds of sound.
  const auto picture = test_support::make_media(dir, "picture.mp4", {"-i", recording.string(), "-t", "2", "-an",
                                                                     "-c:v", "copy"});
  const auto source = test_support::make_media(dir, "short-picture.mp4",
                                               {"-i", picture.string(), "-i", recording.string(), "-map", "0:v",
                                                "-map", "1:a", "-c", "copy"});
  const auto info = probed(source);
  // If the fixture's picture lasted as long as its sound, the renders below would succeed without
  // holding a frame.
  ASSERT_EQ(ff::early_picture_end_s(info).has_value(), true) << "the fixture's picture must stop first";
  EXPECT_NEAR(*ff::early_picture_end_s(info), 2.0, 0.1);

  // The length must come out the same whether the segment gives a frame count, 100 for 4 s at 25
  // frames a second, or only its start and end.
  for (const bool counted : {true, false}) {
    SCOPED_TRACE(counted ? "counted frames" : "times only");
    ff::RenderGraphInput in;
    in.source = source.string();
    in.output = (dir / (counted ? "counted.mp4" : "timed.mp4")).string();
    in.graph_script = (dir / "graph.txt").string();
    in.frame_rate = 25;
    in.segments = {{0.0, 4.0, "scale=160:120"}};
    if (counted) in.segments[0].frames = 100;
    in.picture_end_s = ff::early_picture_end_s(info);
    // The temporary stream closes at the end of this statement, so the graph is fully written
    // before ffmpeg opens it.
    std::ofstream(in.graph_script) << ff::render_graph_text(in);
    auto run = ff::run_captured("/usr/bin/ffmpeg", ff::render_filter_graph(in), 120'000);
    ASSERT_TRUE(run && run->success()) << (run ? run->err : error::display(run.error()));
    // The tolerance is half a frame at 25 frames a second, so a single frame missing or too many
    // fails the test.
    EXPECT_NEAR(picture_secs(in.output), 4.0, 0.02);
  }

  // A picture that lasts as long as its file adds nothing to the graph.
  ff::ProbeInfo whole;
  whole.duration_secs = 4.0;
  // The picture ends 0.04 s before the file, one frame at 25 a second, which is too little to
  // count as stopping early.
  whole.video_duration_secs = 3.96;
  EXPECT_FALSE(ff::early_picture_end_s(whole));
  ff::RenderGraphInput plain;
  plain.segments = {{0.0, 4.0, std::nullopt}};
  // The picture ends after the segment does, at 4.5 s against 4.0 s, so there is no gap to fill
  // and no tpad filter, the one that repeats the last frame.
  plain.picture_end_s = 4.5;
  EXPECT_THAT(ff::render_graph_text(plain), testing::Not(HasSubstr("tpad")));
}
