// The clip render through real ffmpeg on 2-s lavfi fixtures: captions, text,
// colour, watermark, music, censor bleep and b-roll in one run, the output
// probed; the caption's pixels found in their band; a failing hardware
// encoder retried on libx264; a failed render leaves the earlier file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>

#include "clients/ffmpeg_probe.hpp"
#include "clients/ffmpeg_tool.hpp"
#include "clients/ffmpeg_run.hpp"
#include "config/assets.hpp"
#include "pipeline/captions/glyphs.hpp"
#include "pipeline/render/clip.hpp"
#include "support/full_disk.hpp"
#include "support/media_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pipeline::render;
using namespace domain::plan;

const fs::path kFonts = fs::path(BROLVEK_BINARY_DIR) / "fonts";

fs::path fixtures() { return test_support::kept_dir("brolvek-render-fixtures"); }

fs::path source_clip() { return test_support::make_media(fixtures(), "source-1280x720.mp4", test_support::av_clip_args(1280, 720, 25, 2)); }
fs::path song() {
  return test_support::make_media(fixtures(), "song.m4a",
                                  {"-f", "lavfi", "-i", "sine=frequency=220:sample_rate=48000:duration=4", "-c:a", "aac"});
}
fs::path logo() {
  return test_support::make_media(fixtures(), "logo.png", {"-f", "lavfi", "-i", "color=c=red:s=64x32:d=1", "-frames:v", "1"});
}
fs::path rotated_broll() {
  // Stored 320x180 with a 90-degree display rotation.
  auto plain = test_support::make_media(fixtures(), "broll-plain.mp4", test_support::av_clip_args(320, 180, 25, 2));
  return test_support::make_media(fixtures(), "broll-rotated.mp4",
                                  {"-i", plain.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
}

class RenderClip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // No tools in the assets tree: ffmpeg comes from the PATH.
    config::assets::set_root(fixtures() / "assets");
  }

  RenderJob job() const {
    RenderJob j;
    j.source_path = source_clip().string();
    j.source_width = 1280;
    j.source_height = 720;
    j.frame_rate = 25;
    j.output_width = 540;
    j.output_height = 960;
    return j;
  }

  static domain::plan::RenderPlan plan_of(std::int64_t start, std::int64_t end) {
    domain::plan::RenderPlan p;
    p.ratio = "9:16";
    domain::plan::PlanWindow w;
    w.frame = {0, 0, 1, 1};
    w.src = {0.5, 0.5, 1, std::nullopt};
    p.segments = {{start, end, {w}}};
    return p;
  }

  // A job from a 320x180 source to a 144x256 clip, small enough for plans of many pieces.
  RenderJob small_job(const fs::path& source) const {
    auto j = job();
    j.source_path = source.string();
    j.source_width = 320;
    j.source_height = 180;
    j.output_width = 144;
    j.output_height = 256;
    return j;
  }

  // A plan of 24 pieces of 5 layers, three groups, from a small source.
  std::pair<RenderJob, domain::plan::RenderPlan> three_group_render() const {
    auto j = small_job(test_support::make_media(fixtures(), "source-320x180.mp4", test_support::av_clip_args(320, 180, 25, 2)));
    domain::plan::RenderPlan p;
    p.ratio = "9:16";
    for (std::int64_t i = 0; i < 24; ++i) {
      const std::int64_t start = (i * 7 % 19) * 80;
      std::vector<domain::plan::PlanWindow> windows;
      for (int k = 0; k < 4; ++k) {
        domain::plan::PlanWindow w;
        w.frame = {0, 0.25 * k, 1, 0.25};
        w.src = {0.2 + 0.2 * k, 0.5, 1.5, std::nullopt};
        windows.push_back(w);
      }
      p.segments.push_back({start, start + 240, windows});
    }
    return {j, p};
  }

  test_support::TempDir work{"brolvek-render"};
  const fs::path& dir = work.path();
};

// The mean level of a file's sound over `length` seconds from `from`, in dB.
double mean_db(const fs::path& file, const std::string& from, const std::string& length) {
  auto run = clients::ffmpeg::run_captured("/usr/bin/ffmpeg", {"-hide_banner", "-nostdin", "-ss", from, "-t", length, "-i",
                                                               file.string(), "-vn", "-af", "volumedetect", "-f", "null", "-"},
                                           60'000);
  EXPECT_TRUE(run && run->success());
  auto at = run ? run->err.find("mean_volume: ") : std::string::npos;
  return at == std::string::npos ? 0.0 : std::stod(run->err.substr(at + 13));
}

clients::ffmpeg::ProbeInfo probe(const fs::path& path) {
  auto info = clients::ffmpeg::probe_info(path.string());
  EXPECT_TRUE(info) << path;
  return info ? *info : clients::ffmpeg::ProbeInfo{};
}

TEST_F(RenderClip, EveryLayerInOneRun) {
  auto j = job();
  j.caption_font = pipeline::captions::load_subtitle_font("Anton", 400, kFonts, dir / "user-fonts");
  j.text_fonts = {pipeline::captions::load_subtitle_font("Inter", 700, kFonts, dir / "user-fonts")};
  j.music = {{"song", song().string(), -20}};
  j.censor_sound = song().string();
  j.watermarks = {*branding_watermark_overlay(540, logo().string(), 85, 8, 12, 80)};
  j.broll_inputs["b"] = {rotated_broll().string(), false, true};
  j.broll_levels["b"] = -20;
  j.voice_level = -18;

  auto p = plan_of(200, 1200);
  domain::plan::PlanSegment second = p.segments[0];
  second.src_start_ms = 0;
  second.src_end_ms = 800;  // plays after a later stretch: the seek must start at 0
  domain::plan::PlanWindow top = second.windows[0];
  top.frame = {0, 0, 1, 0.5};
  top.broll = domain::plan::PlanBroll{"b", domain::plan::BrollMedia::Footage, {180, 320}, 0, 800, {0.5, 0.5, 1, std::nullopt}, std::nullopt, false, {}};
  second.windows.push_back(top);
  p.segments.push_back(second);
  p.color_fx = {{0, 500, "warm"}};
  domain::plan::PlanText t;
  t.tl_start_ms = 0;
  t.tl_end_ms = 1800;
  t.content = "title: it's {here}";
  t.style.font = "Inter";
  t.style.weight = 700;
  t.style.color = "#00ff00";
  t.x = 0.5;
  t.y = 0.2;
  t.size = 40;
  p.texts = {t};
  domain::plan::PlanCaption c;
  c.tl_end_ms = 1800;
  c.x = 0.5;
  c.y = 0.8;
  c.size = 50;
  c.style.base.font = "Anton";
  c.style.base.color = "#ffffff";
  c.style.active = domain::text_style::CaptionActive{"#ffd60a", {}, {}, {}};
  c.pages = {{0, 1800, {{"HELLO", 0, 900}, {"WORLD", 900, 1700}}}};
  p.caption = c;
  p.censor = domain::plan::PlanCensor{{{300, 600}, {700, 700}}, "sfx"};
  p.music = {{"song", 100, 1700, -500, {{0, 0}, {1000, -6}}}};
  p.voice_volume = {{0, 0}, {1500, -3}};

  auto out = dir / "o'ut: clip.mp4";  // quotes and colons reach ffmpeg escaped
  double last = 0;
  auto done = render_clip(j, p, out, part_path_for(out), dir / ".work", [&](double f) { last = f; });
  ASSERT_TRUE(done) << error::display(done.error());
  auto info = probe(out);
  EXPECT_EQ(info.width, 540u);
  EXPECT_EQ(info.height, 960u);
  EXPECT_NEAR(info.duration_secs, 1.8, 0.15);
  EXPECT_EQ(info.audio_codec, "aac");
  EXPECT_GT(last, 0.5);
  EXPECT_FALSE(fs::exists(part_path_for(out)));
  EXPECT_TRUE(fs::exists(dir / ".work" / "caption.ass"));
  EXPECT_TRUE(fs::exists(dir / ".work" / "texts-0.ass"));
}

// A mono song mixed into a stereo clip: the clip stays stereo and its own
// sound keeps its level where the song is silent.
TEST_F(RenderClip, AMonoSongKeepsAStereoClipStereoAtItsLevel) {
  auto j = job();
  j.source_path = test_support::make_media(
                      fixtures(), "stereo-tone.mp4",
                      {"-f", "lavfi", "-i", "color=c=black:s=320x240:r=25:d=2", "-f", "lavfi", "-i",
                       "sine=frequency=440:sample_rate=48000:duration=2", "-filter:a", "pan=stereo|c0=c0|c1=c0",
                       "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"})
                      .string();
  j.source_width = 320;
  j.source_height = 240;
  j.music = {{"song", song().string(), -12}};
  auto p = plan_of(0, 2000);
  p.music = {{"song", 1000, 2000, 0, {}}};
  auto out = dir / "stereo.mp4";
  auto done = render_clip(j, p, out, part_path_for(out), dir / ".work", nullptr);
  ASSERT_TRUE(done) << error::display(done.error());

  auto channels = clients::ffmpeg::run_captured(
      "/usr/bin/ffprobe",
      {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=channels", "-of", "csv=p=0", out.string()},
      60'000);
  ASSERT_TRUE(channels && channels->success());
  EXPECT_EQ(clients::ffmpeg::trim_blanks(channels->out), "2");
  EXPECT_NEAR(mean_db(out, "0.2", "0.6"), mean_db(j.source_path, "0.2", "0.6"), 0.5);
}

// A song shorter than its bed plays again from its beginning, as the editor's
// preview plays it, and a piece that starts past the song's end plays the song
// where the loop has it: neither goes silent.
TEST_F(RenderClip, ASongShorterThanItsBedLoops) {
  auto j = job();
  j.source_path = test_support::make_media(
                      fixtures(), "silent-2s.mp4",
                      {"-f", "lavfi", "-i", "color=c=black:s=320x240:r=25:d=2", "-f", "lavfi", "-i",
                       "anullsrc=r=48000:cl=stereo", "-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                       "yuv420p", "-c:a", "aac", "-shortest"})
                      .string();
  j.source_width = 320;
  j.source_height = 240;
  const auto short_song = test_support::make_media(
      fixtures(), "song-0.6s.m4a", {"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=48000:duration=0.6", "-c:a", "aac"});
  j.music = {{"song", short_song.string(), 0}};
  auto p = plan_of(0, 2000);
  // The first item's bed over 0..1 s; a second item of the same song whose piece starts 1.5 s into it.
  p.music = {{"song", 0, 1000, 0, {}}, {"song", 1000, 2000, 1500, {}}};
  auto out = dir / "looped.mp4";
  auto done = render_clip(j, p, out, part_path_for(out), dir / ".work", nullptr);
  ASSERT_TRUE(done) << error::display(done.error());
  const double playing = mean_db(out, "0.1", "0.4");
  EXPECT_GT(playing, -40);
  EXPECT_NEAR(mean_db(out, "0.7", "0.25"), playing, 3) << "the song stopped at its end inside its bed";
  EXPECT_NEAR(mean_db(out, "1.1", "0.8"), playing, 3) << "a piece past the song's length is silent";
}

// The caption band of a frame holds bright text pixels only when captions are drawn.
TEST_F(RenderClip, CaptionTextIsDrawnInItsBand) {
  auto j = job();
  j.source_path = test_support::make_media(
                      fixtures(), "black-1280x720.mp4",
                      {"-f", "lavfi", "-i", "color=c=black:s=1280x720:r=25:d=2", "-f", "lavfi", "-i",
                       "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "libx264", "-preset", "ultrafast",
                       "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"})
                      .string();
  j.caption_font = pipeline::captions::load_subtitle_font("Anton", 400, kFonts, dir / "user-fonts");
  auto p = plan_of(0, 2000);
  domain::plan::PlanCaption c;
  c.tl_end_ms = 2000;
  c.x = 0.5;
  c.y = 0.75;
  c.size = 50;
  c.style.base.font = "Anton";
  c.style.base.color = "#ffffff";
  c.pages = {{0, 2000, {{"CAPTION", 0, 2000}}}};
  p.caption = c;
  auto out = dir / "captioned.mp4";
  ASSERT_TRUE(render_clip(j, p, out, part_path_for(out), dir / ".work", nullptr));

  auto frame = dir / "frame.gray";
  auto grab = clients::ffmpeg::run_captured(
      "/usr/bin/ffmpeg",
      {"-v", "error", "-ss", "1", "-i", out.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-y",
       frame.string()},
      60'000);
  ASSERT_TRUE(grab && grab->success());
  std::ifstream in(frame, std::ios::binary);
  std::string pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(pixels.size(), 540u * 960u);
  auto bright_rows = [&](int from, int to) {
    int rows = 0;
    for (int y = from; y < to; ++y) {
      int bright = 0;
      for (int x = 0; x < 540; ++x) bright += static_cast<unsigned char>(pixels[y * 540 + x]) > 200;
      rows += bright > 5;
    }
    return rows;
  };
  // The anchor is at 720 px; Anton at em 54 px: text within 690..750.
  EXPECT_GT(bright_rows(690, 750), 20);
  EXPECT_EQ(bright_rows(0, 600), 0);
  EXPECT_EQ(bright_rows(800, 960), 0);
}

TEST_F(RenderClip, ATextNoFontCanDrawIsRefusedByName) {
  auto j = job();
  j.text_fonts = {pipeline::captions::load_subtitle_font("Anton", 400, kFonts, dir / "user-fonts")};
  auto p = plan_of(0, 1000);
  domain::plan::PlanText t;
  t.content = "ok \xF4\x8F\xBF\xBD";  // U+10FFFD, which no font has
  t.tl_end_ms = 1000;
  t.x = 0.5;
  t.y = 0.5;
  t.size = 50;
  p.texts = {t};
  auto out = dir / "refused.mp4";
  auto rendered = render_clip(j, p, out, part_path_for(out), dir / ".work", nullptr);
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error().msg.key, "error.render.missingGlyphs");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(part_path_for(out)));

  // Drawable, the same text renders, and the renderer is told the fallback order.
  p.texts[0].content = "ok 你好";
  auto prepared = prepare_render(j, p, part_path_for(out), dir / ".work");
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(prepared->graph.fontconfig_file);
  std::ifstream conf(*prepared->graph.fontconfig_file);
  std::string text((std::istreambuf_iterator<char>(conf)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, pipeline::captions::fallback_config_text());
  EXPECT_TRUE(render_clip(j, p, out, part_path_for(out), dir / ".work", nullptr));
}

TEST_F(RenderClip, FailedHardwareEncoderIsRetriedWithLibx264) {
  auto j = job();
  j.encoder = clients::ffmpeg::EncoderBackend::Nvenc;  // no NVIDIA device here: the first run fails
  auto out = dir / "retried.mp4";
  auto done = render_clip(j, plan_of(0, 1000), out, part_path_for(out), dir / ".work", nullptr);
  ASSERT_TRUE(done) << error::display(done.error());
  EXPECT_EQ(probe(out).video_codec, "h264");
}

TEST_F(RenderClip, FailedRenderKeepsTheEarlierFileAndRemovesNothingElse) {
  auto out = dir / "kept.mp4";
  std::ofstream(out) << "earlier render";
  auto j = job();
  j.source_path = (dir / "missing.mp4").string();
  auto done = render_clip(j, plan_of(0, 1000), out, part_path_for(out), dir / ".work", nullptr);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, error::ErrorKind::Ffmpeg);
  auto prepared = prepare_render(j, plan_of(0, 1000), part_path_for(out), dir / ".work");
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(fs::exists(prepared->graph.graph_script)) << "the graph file outlived its failed render";
  std::ifstream in(out);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "earlier render");
}

// ffmpeg exits 0 when only the index at the end fails to reach the disk: the
// render must fail with the disk-full message and leave the earlier file.
TEST_F(RenderClip, AFullDiskFailsTheRenderAndKeepsTheEarlierFile) {
  auto whole = dir / "whole.mp4";
  ASSERT_TRUE(render_clip(job(), plan_of(0, 1500), whole, part_path_for(whole), dir / ".work", nullptr));
  const auto size = fs::file_size(whole);
  // Room for all but the last byte (the index is written last), and room for a sliver.
  for (std::uintmax_t room : {size - 1, std::uintmax_t{20'000}}) {
    SCOPED_TRACE(room);
    auto out = dir / "full.mp4";
    std::ofstream(out) << "earlier render";
    test_support::FullDisk full(dir, room);
    auto done = render_clip(job(), plan_of(0, 1500), out, part_path_for(out), dir / ".work", nullptr);
    ASSERT_FALSE(done);
    EXPECT_EQ(error::classify(done.error()).msg.key, "error.common.diskFull") << error::display(done.error());
    std::ifstream in(out);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier render");
  }
}

// A render that comes out shorter than its plan is not the clip that was
// asked for, however cleanly ffmpeg ended.
TEST_F(RenderClip, ARenderShorterThanItsPlanIsNotKept) {
  auto out = dir / "short.mp4";
  auto done = render_clip(job(), plan_of(0, 5000), out, part_path_for(out), dir / ".work", nullptr);  // 2-s source
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, error::ErrorKind::Render);
  EXPECT_THAT(done.error().text, testing::HasSubstr("of the 5.000 s planned"));
  EXPECT_FALSE(fs::exists(out));
}

// A graph past what one command-line argument may hold (128 KiB) still
// renders: 160 short segments, each with a moving camera.
TEST_F(RenderClip, AGraphLongerThanOneArgumentRenders) {
  auto j = job();
  j.source_path =
      test_support::make_media(fixtures(), "source-160x90.mp4", test_support::av_clip_args(160, 90, 25, 2)).string();
  j.source_width = 160;
  j.source_height = 90;
  j.output_width = 72;
  j.output_height = 128;
  domain::plan::RenderPlan p = plan_of(0, 0);
  p.segments.clear();
  for (std::int64_t i = 0; i < 160; ++i) {
    const std::int64_t start = (i % 25) * 80;
    domain::plan::PlanWindow w;
    w.frame = {0, 0, 1, 1};
    w.src = {0.4, 0.5, 1.2, std::nullopt};
    w.keys.emplace();
    for (std::int64_t k = 0; k < 4; ++k)
      w.keys->push_back({start + k * 20, {0.3 + 0.1 * static_cast<double>(k), 0.5, 1.0 + 0.1 * static_cast<double>(k),
                                          std::nullopt}, domain::plan::Ease::EaseInOut});
    p.segments.push_back({start, start + 80, {w}});
  }
  auto out = dir / "long graph.mp4";
  auto work = dir / ".work";
  auto prepared = prepare_render(j, p, part_path_for(out), work);
  ASSERT_TRUE(prepared);
  ASSERT_GT(clients::ffmpeg::render_graph_text(prepared->graph).size(), 128u * 1024u);

  auto done = render_clip(j, p, out, part_path_for(out), work, nullptr);
  ASSERT_TRUE(done) << error::display(done.error());
  EXPECT_NEAR(probe(out).duration_secs, 12.8, 0.5);
  EXPECT_FALSE(fs::exists(prepared->graph.graph_script)) << "the graph file outlived its render";
}

// The peak signal-to-noise ratio of b's picture against a's, in dB.
double picture_psnr(const fs::path& a, const fs::path& b) {
  auto run = clients::ffmpeg::run_captured("/usr/bin/ffmpeg", {"-hide_banner", "-nostdin", "-i", a.string(), "-i", b.string(),
                                                               "-lavfi", "[0:v][1:v]psnr", "-f", "null", "-"},
                                           120'000);
  EXPECT_TRUE(run && run->success());
  auto at = run ? run->err.find("average:") : std::string::npos;
  if (at == std::string::npos) return 0.0;
  const auto value = run->err.substr(at + 8, run->err.find(' ', at) - at - 8);
  return value == "inf" ? 100.0 : std::stod(value);
}

// A plan of more layers than one run may hold cuts and joins its segments in
// groups, then renders the clip from the joined groups: the same picture,
// sound and length as one run over the whole plan would give.
TEST_F(RenderClip, ALargePlanRendersInGroupsAsOneRunWould) {
  auto [j, p] = three_group_render();
  j.music = {{"song", song().string(), -20}};
  p.color_fx = {{0, 2000, "warm"}};
  p.music = {{"song", 0, 5760, 0, {}}};
  auto work = dir / ".work";
  auto prepared = prepare_render(j, p, dir / "whole.part.mp4", work);
  ASSERT_TRUE(prepared);
  ASSERT_EQ(segment_groups(prepared->piece_layers).size(), 3u);  // 24 pieces of 5 layers in runs of 8

  auto grouped = dir / "grouped.mp4";
  double last = 0;
  auto done = render_clip(j, p, grouped, part_path_for(grouped), work, [&](double f) { last = f; });
  ASSERT_TRUE(done) << error::display(done.error());
  std::ifstream list(work / "segments.txt");
  const std::string listed((std::istreambuf_iterator<char>(list)), {});
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 3) << listed;
  EXPECT_GT(last, 0.9);

  auto whole = dir / "whole.mp4";
  prepared->graph.output = whole.string();
  ASSERT_TRUE(clients::ffmpeg_run::run_render(prepared->graph, prepared->duration_s, nullptr));
  const auto a = probe(whole), b = probe(grouped);
  EXPECT_NEAR(b.duration_secs, 5.76, 0.1);
  EXPECT_NEAR(b.duration_secs, a.duration_secs, 0.05);
  EXPECT_EQ(b.audio_codec, "aac");
  // The groups are kept losslessly, so the clip's encode is the picture's
  // only lossy one and gives the frames one run gives (a second lossy pass
  // left them near 46 dB).
  EXPECT_GT(picture_psnr(whole, grouped), 60.0);
  EXPECT_NEAR(mean_db(grouped, "0", "5.5"), mean_db(whole, "0", "5.5"), 0.5);
}

// Segments of a frame and a half, some starting on a frame and some between
// two: cut each to whole frames of its own, 100 of them made a 6-s plan last
// 7 to 8 s, and the captions, texts and music, placed on the plan's clock,
// drifted from the picture. Grouped or in one run, the clip is the plan's
// length to the frame, picture and sound alike.
TEST_F(RenderClip, ManyShortSegmentsLastThePlanToTheFrame) {
  struct Case {
    const char* rate;
    double fps;
  } cases[] = {{"25", 25.0}, {"30000/1001", 30000.0 / 1001.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    auto j = small_job(test_support::make_media(
        fixtures(), fmt::format("source-320x180-{}.mp4", c.fps),
        {"-f", "lavfi", "-i", fmt::format("testsrc2=size=320x180:rate={}:duration=2", c.rate), "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
         "yuv420p", "-c:a", "aac", "-shortest"}));
    j.frame_rate = c.fps;
    domain::plan::RenderPlan p = plan_of(0, 0);
    const auto window = p.segments.front().windows.front();
    p.segments.clear();
    for (std::int64_t i = 0; i < 100; ++i) {
      const std::int64_t start = (i * 7 % 19) * 80 + (i % 3) * 13;
      p.segments.push_back({start, start + 60, {window}});
    }
    constexpr double kPlanned = 6.0;
    const double frame = 1.0 / c.fps;
    auto work = dir / ".work";
    auto prepared = prepare_render(j, p, dir / "one-run.part.mp4", work);
    ASSERT_TRUE(prepared);
    ASSERT_GT(segment_groups(prepared->piece_layers).size(), 1u);

    auto grouped = dir / "grouped.mp4";
    auto done = render_clip(j, p, grouped, part_path_for(grouped), work, nullptr);
    ASSERT_TRUE(done) << error::display(done.error());
    auto one_run = dir / "one-run.mp4";
    prepared->graph.output = one_run.string();
    ASSERT_TRUE(clients::ffmpeg_run::run_render(prepared->graph, prepared->duration_s, nullptr));
    for (const auto& file : {grouped, one_run}) {
      const auto info = probe(file);
      EXPECT_NEAR(info.video_duration_secs, kPlanned, frame / 2 + 1e-3) << file;
      EXPECT_NEAR(info.duration_secs, kPlanned, frame / 2 + pipeline::media_check::kAudioFrameSecs) << file;
    }
  }
}

// The MD5 of a file's decoded picture, every frame's pixels in order.
std::string picture_md5(const fs::path& file) {
  auto run = clients::ffmpeg::run_captured(
      "/usr/bin/ffmpeg", {"-hide_banner", "-nostdin", "-i", file.string(), "-map", "0:v", "-f", "md5", "-"}, 120'000);
  EXPECT_TRUE(run && run->success());
  return run ? run->out : std::string();
}

// The groups reach the clip's encode through pipes: while the clip renders,
// the work folder holds only the graph scripts and the list (written to
// files, the groups' lossless pictures took about 1 MB a 1080x1920 frame),
// and the clip's frames are those one run over the whole plan gives.
TEST_F(RenderClip, AGroupedRenderKeepsNoGroupOnDisk) {
  auto [j, p] = three_group_render();
  auto work = dir / ".work";
  auto prepared = prepare_render(j, p, dir / "one-run.part.mp4", work);
  ASSERT_TRUE(prepared);
  ASSERT_EQ(segment_groups(prepared->piece_layers).size(), 3u);

  std::uintmax_t most_bytes = 0;
  std::size_t pipes_seen = 0;
  const auto look = [&](double) {
    std::error_code ec;
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(work, ec)) {
      if (entry.is_regular_file(ec)) bytes += entry.file_size(ec);
      if (entry.is_fifo(ec)) ++pipes_seen;
    }
    most_bytes = std::max(most_bytes, bytes);
  };
  auto grouped = dir / "grouped.mp4";
  auto done = render_clip(j, p, grouped, part_path_for(grouped), work, look);
  ASSERT_TRUE(done) << error::display(done.error());
  EXPECT_GT(pipes_seen, 0u);
  EXPECT_LT(most_bytes, 64u * 1024u);
  EXPECT_FALSE(fs::exists(work / "segments-0.nut"));

  auto one_run = dir / "one-run.mp4";
  prepared->graph.output = one_run.string();
  ASSERT_TRUE(clients::ffmpeg_run::run_render(prepared->graph, prepared->duration_s, nullptr));
  EXPECT_EQ(picture_md5(grouped), picture_md5(one_run));
}

// A group or the clip's encode that fails, whichever group it is, ends the
// render with its own words: neither side waits for good on a pipe the
// other will never write or read.
TEST_F(RenderClip, AFailureOnEitherSideOfTheGroupsEndsTheRenderWithItsCause) {
  auto [j, p] = three_group_render();
  struct Case {
    const char* what;
    std::function<void(PreparedRender&)> spoil;
    const char* words;
  } cases[] = {
      {"the first group", [](PreparedRender& r) { r.graph.segments.front().fragment = "nosuchfilter"; }, "complex filters"},
      {"the last group", [](PreparedRender& r) { r.graph.segments.back().fragment = "nosuchfilter"; }, "complex filters"},
      {"the clip's encode", [&](PreparedRender& r) { r.graph.output = (dir / "gone" / "clip.mp4").string(); }, "gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto work = dir / ".work";
    fs::create_directories(work);
    auto prepared = prepare_render(j, p, dir / "clip.part.mp4", work);
    ASSERT_TRUE(prepared);
    c.spoil(*prepared);
    auto done = render_in_groups(*prepared, segment_groups(prepared->piece_layers), work, nullptr);
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error().text, testing::HasSubstr(c.words));
    EXPECT_FALSE(fs::exists(work / "segments-0.nut"));
  }
}

// Whether each frame of a file's picture is more red than blue, in order.
std::vector<bool> red_frames(const fs::path& file) {
  auto run = clients::ffmpeg::run_captured(
      "/usr/bin/ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-i", file.string(), "-vf", "scale=4:4", "-f",
                          "rawvideo", "-pix_fmt", "rgb24", "-"},
      60'000);
  EXPECT_TRUE(run && run->success());
  std::vector<bool> red;
  if (!run) return red;
  for (std::size_t at = 0; at + 48 <= run->out.size(); at += 48) {
    int r = 0, b = 0;
    for (std::size_t px = at; px < at + 48; px += 3) {
      r += static_cast<unsigned char>(run->out[px]);
      b += static_cast<unsigned char>(run->out[px + 2]);
    }
    red.push_back(r > b);
  }
  return red;
}

// Two pieces that follow on in the source, joined where its picture cuts from
// red to blue (as a layout that changes at a camera cut joins them): the
// first piece shows no blue frame and the second no red one, whatever the
// first piece's start against the source's frames, and also where the
// picture starts a little after its sound, as in a file joined from parts,
// so that its frames lie off the whole multiples of the frame rate. A piece
// took the frames from the first one after its start, so one that began
// between two frames ended on the first frame after the cut; and a piece
// whose first frame on the clip's clock falls just before its start showed
// the source's last frame before the cut.
TEST_F(RenderClip, PiecesThatFollowOnCutWhereTheSourceCuts) {
  const auto on_time = test_support::make_media(
      fixtures(), "red-then-blue-320x180.mp4",
      {"-f", "lavfi", "-i",
       "color=c=red:s=320x180:r=25:d=2[r];color=c=blue:s=320x180:r=25:d=2[b];[r][b]concat=n=2:v=1:a=0", "-f", "lavfi",
       "-i", "sine=frequency=440:sample_rate=48000:duration=4", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
       "yuv420p", "-c:a", "aac", "-shortest"});
  const auto late = test_support::make_media(fixtures(), "red-then-blue-late-320x180.mp4",
                                             {"-itsoffset", "0.021", "-i", on_time.string(), "-i", on_time.string(),
                                              "-map", "0:v", "-map", "1:a", "-c", "copy"});
  struct Case {
    fs::path source;
    std::int64_t cut_ms;  // the first blue frame's time
  };
  for (const auto& [source, cut] : {Case{on_time, 2000}, Case{late, 2021}}) {
    const auto j = small_job(source);
    for (std::int64_t start : {370, 390, 400, 420, 450}) {
      SCOPED_TRACE(fmt::format("{} from {}", source.filename().string(), start));
      domain::plan::RenderPlan p = plan_of(start, cut);
      p.segments.push_back({cut, cut + 1000, p.segments.front().windows});
      auto out = dir / fmt::format("joined-{}-{}.mp4", cut, start);
      auto done = render_clip(j, p, out, part_path_for(out), dir / ".work", nullptr);
      ASSERT_TRUE(done) << error::display(done.error());
      const auto red = red_frames(out);
      // The first piece's frames on the clip's clock, then the second's.
      const auto first = static_cast<std::size_t>(std::floor(static_cast<double>(cut - start) / 40.0 + 0.5));
      ASSERT_GT(red.size(), first);
      EXPECT_EQ(std::count(red.begin(), red.begin() + first, false), 0) << "a blue frame in the first piece";
      EXPECT_EQ(std::count(red.begin() + first, red.end(), true), 0) << "a red frame in the second piece";
    }
  }
}

// However many pieces a clip is cut from, its length check allows one frame
// (and the sound's last frame) either way, no more.
TEST(RenderLength, HoldsTheClipToOneFrameHoweverManyPieces) {
  domain::plan::RenderPlan one, many;
  domain::plan::PlanWindow w;
  one.segments = {{0, 6000, {w}}};
  for (std::int64_t i = 0; i < 100; ++i) many.segments.push_back({i * 100, i * 100 + 60, {w}});
  struct Case {
    double actual_s;
    bool admitted;
  } cases[] = {{6.0, true}, {6.05, true}, {5.95, true}, {6.1, false}, {5.9, false}, {7.0, false}};
  for (const auto& plan : {one, many}) {
    const auto length = planned_length(plan, 25);
    EXPECT_DOUBLE_EQ(length.expected_s, 6.0);
    for (const auto& c : cases) EXPECT_EQ(length.admits(c.actual_s), c.admitted) << plan.segments.size() << " " << c.actual_s;
  }
}

TEST(RenderGroups, RunsOfConsecutivePiecesWithinTheBudget) {
  using Groups = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    std::vector<std::size_t> layers;
    std::size_t budget;
    Groups groups;
  } cases[] = {
      {{}, 10, {}},
      {{2, 2, 2}, 10, {{0, 3}}},
      {{7, 7, 7, 7}, 14, {{0, 2}, {2, 4}}},
      {{3, 8, 3, 3}, 10, {{0, 1}, {1, 2}, {2, 4}}},
      {{12, 1}, 10, {{0, 1}, {1, 2}}},  // a piece over the budget goes alone
  };
  for (const auto& c : cases) EXPECT_EQ(segment_groups(c.layers, c.budget), c.groups) << c.layers.size();
}

TEST(RenderGroups, AGroupOfSegmentsAndTheClipFromTheJoinedGroups) {
  clients::ffmpeg::RenderGraphInput in;
  in.source = "/s.mp4";
  in.output = "/o.nut";
  in.graph_script = "/g.txt";
  in.segments = {{1.0, 2.0, std::string("null")}, {4.0, 5.0, std::nullopt}};
  in.extra_inputs = {{clients::ffmpeg::ExtraInputKind::Looped, 0, "/song.m4a"}};
  in.audio.music = {{"anull", 1, 0, 2, 0}};
  auto group = in;
  group.segments_only = true;
  const auto group_graph = clients::ffmpeg::render_graph_text(group);
  EXPECT_TRUE(group_graph.ends_with("[v0][a0][v1][a1]concat=n=2:v=1:a=1[vc][xa_c]")) << group_graph;
  EXPECT_THAT(group_graph, testing::Not(testing::HasSubstr("amix")));
  const auto group_args = clients::ffmpeg::render_filter_graph(group);
  EXPECT_THAT(group_args, testing::Contains("pcm_s16le"));
  EXPECT_THAT(group_args, testing::Contains("[xa_c]"));

  auto clip = in;
  clip.joined_segments = "/segments.txt";
  const auto clip_graph = clients::ffmpeg::render_graph_text(clip);
  EXPECT_TRUE(clip_graph.starts_with("[2:v]setpts=PTS-STARTPTS[vc];[2:a]asetpts=PTS-STARTPTS[xa_c];")) << clip_graph;
  EXPECT_THAT(clip_graph, testing::Not(testing::HasSubstr("trim=start=1.000")));
  EXPECT_THAT(clip_graph, testing::HasSubstr("amix"));
  const auto clip_args = clients::ffmpeg::render_filter_graph(clip);
  const auto concat = std::find(clip_args.begin(), clip_args.end(), "concat");
  ASSERT_NE(concat, clip_args.end());
  EXPECT_EQ(*(concat + 3), "-i");
  EXPECT_EQ(*(concat + 4), "/segments.txt");
}

TEST(RenderSizing, PartPathsBitRatesAndInputNumbering) {
  EXPECT_EQ(part_path_for("/x/talk.mp4"), "/x/talk.part.mp4");
  EXPECT_EQ(part_path_for("/x/talk"), "/x/talk.part.mp4");
  EXPECT_EQ(video_kbps(false, 1080, 1920), 2500u);
  EXPECT_EQ(video_kbps(true, 1080, 1920), 8000u);
  EXPECT_EQ(video_kbps(false, 1920, 1920), 4444u);
  EXPECT_EQ(video_kbps(true, 1920, 1920), 14222u);
  auto specs = input_specs({{"a.png", true, false}, {"b.mp4", false, true}}, 25);
  EXPECT_EQ(specs[0].kind, clients::ffmpeg::ExtraInputKind::Still);
  EXPECT_EQ(specs[0].framerate, 25);
  EXPECT_EQ(specs[1].kind, clients::ffmpeg::ExtraInputKind::Looped);
}

}  // namespace
