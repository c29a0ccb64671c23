// A 60-s 9:16 clip with captions and a follow crop, rendered by our clip
// render against one bare ffmpeg command line doing the same crop, scale,
// subtitles and encode on the same input, run in turn. The branded pair adds
// a song under the voice and a watermark, to both.
//
//   bash bench/render_clip.sh [build dir]
// BROLVEK_BENCH_SOURCE names a source of at least 60 s; without it a 70-s
// 1280x720 one is generated in /tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "clients/ffmpeg_args.hpp"
#include "clients/ffmpeg_render.hpp"
#include "config/assets.hpp"
#include "pipeline/captions/emit/captions.hpp"
#include "pipeline/render/clip.hpp"
#include "pipeline/render/effects.hpp"
#include "pipeline/render/view.hpp"

#include "bench_fixture.hpp"

namespace ff = clients::ffmpeg;
namespace fs = std::filesystem;
using namespace domain::plan;

namespace {

// Two ways of making the same clip are timed side by side. follow_plan and job describe the clip
// once; render_ours hands both to render_clip, while bare_list turns the same plan and job into a
// single ffmpeg argument list that render_bare runs. Plans, jobs, arguments and generated inputs
// are ready before the timed loops start, so only the renders are measured. Inputs and results
// share work_dir, and a generated song or logo found there is used again by later runs.
constexpr std::uint32_t kW = 1080, kH = 1920, kSrcW = 1280, kSrcH = 720;

const fs::path& work_dir() { return bench_fixture::work_dir("brolvek-bench-render"); }
using bench_fixture::run_bare;

const std::string& source() {
  static const std::string path =
      bench_fixture::source_video(work_dir() / "source-70s-720p30.mp4", "1280x720", 70, {"-g", "60"});
  return path;
}

const std::string& song() {
  // The initialiser runs once per process, and a throw leaves the static unset, so the next call
  // tries again. An existing file is taken as it is: after changing the ffmpeg arguments, delete
  // the file or rename it, or the old sound stays in use.
  static const std::string path = [] {
    auto file = work_dir() / "song-70s.m4a";
    if (!fs::exists(file) && run_bare({"-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i",
                                       "sine=frequency=220:sample_rate=48000:duration=70", "-c:a", "aac",
                                       file.string()}) != 0)
      throw std::runtime_error("cannot make the bench song");
    return file.string();
  }();
  return path;
}

const std::string& logo() {
  static const std::string path = [] {
    auto file = work_dir() / "logo.png";
    if (!fs::exists(file) && run_bare({"-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=s=256x128",
                                       "-frames:v", "1", file.string()}) != 0)
      throw std::runtime_error("cannot make the bench logo");
    return file.string();
  }();
  return path;
}

// Both sides read this gain: job passes the number on, and bare_list prints it into its filter as
// volume=-20.000000dB.
constexpr double kSongGainDb = -20;

// A person walking across the frame: a key every 2 s, eased.
domain::plan::RenderPlan follow_plan() {
  domain::plan::RenderPlan plan;
  plan.ratio = "9:16";
  domain::plan::PlanWindow w;
  w.frame = {0, 0, 1, 1};
  std::vector<domain::plan::PlanKey> keys;
  // The bound is inclusive so that the last of the 31 keys falls on 60000 ms, the segment's end.
  // The first value of the view steps through 0.3, 0.433, 0.567 and 0.7, then drops back to 0.3 at
  // every fourth key, so the sharpest move is from 6000 to 8000 ms.
  for (int i = 0; i <= 30; ++i)
    keys.push_back({i * 2000, domain::plan::SrcView{0.3 + 0.4 * ((i % 4) / 3.0), 0.5, 1, std::nullopt}, domain::plan::Ease::EaseInOut});
  w.keys = keys;
  plan.segments = {{0, 60000, {w}}};
  domain::plan::PlanCaption c;
  c.tl_end_ms = 60000;
  c.x = 0.5;
  c.y = 0.82;
  c.size = 50;
  c.style = domain::text_style::default_caption_style();
  // One page a second, without gaps. Page 2 spans 2000 to 3000 ms, with words at 2000-2280,
  // 2300-2580 and 2600-2880.
  for (int p = 0; p < 60; ++p) {
    domain::plan::PlanPage page{p * 1000, p * 1000 + 1000, {}};
    for (int k = 0; k < 3; ++k) page.words.push_back({"word" + std::to_string(k), p * 1000 + k * 300, p * 1000 + k * 300 + 280});
    c.pages.push_back(page);
  }
  plan.caption = c;
  return plan;
}

pipeline::render::RenderJob job(bool branded = false) {
  pipeline::render::RenderJob j;
  j.source_path = source();
  j.source_width = kSrcW;
  j.source_height = kSrcH;
  j.frame_rate = 30;
  j.output_width = kW;
  j.output_height = kH;
  // The default folder is build/fonts beside the scripts folder; BROLVEK_BENCH_FONTS replaces it.
  fs::path fonts = fs::path(BROLVEK_SCRIPTS_DIR).parent_path() / "build" / "fonts";
  if (const char* given = std::getenv("BROLVEK_BENCH_FONTS")) fonts = given;
  j.caption_font = pipeline::captions::load_subtitle_font("Anton", 400, fonts, work_dir() / "no-user-fonts");
  if (branded) {
    // branded_plan's music entry uses the same "song" name, so change the two together.
    j.music = {{"song", song(), kSongGainDb}};
    j.watermarks = {*pipeline::render::branding_watermark_overlay(kW, logo(), 85, 8, 12, 80)};
  }
  return j;
}

domain::plan::RenderPlan branded_plan() {
  auto plan = follow_plan();
  plan.music = {{"song", 0, 60000, 0, {}}};
  return plan;
}

// The same picture by hand: one crop with the follow expression, the scale,
// the caption script, the encoder's own settings.
ff::Args bare_list(bool branded = false) {
  auto plan = follow_plan();
  auto j = job(branded);
  fs::path ass = work_dir() / "bare-caption.ass";
  // The temporary stream closes at the end of this statement, so the whole script is on disk
  // before ffmpeg opens it.
  std::ofstream(ass) << *pipeline::captions::write_captions_ass(*plan.caption, *j.caption_font, kW, kH);
  pipeline::render::view::WindowContext ctx;
  // Without the cast the integer division would give 0 instead of 0.5625.
  ctx.box_aspect = static_cast<double>(kW) / kH;
  ctx.source_w = kSrcW;
  ctx.source_h = kSrcH;
  // The expressions go into a filter graph, where a bare comma would end the crop filter.
  ctx.escape_commas = true;
  // std::get throws if the motion is not a Pan, so a changed follow_plan must still give one.
  auto pan = std::get<pipeline::render::view::Pan>(
      pipeline::render::view::cover_crop_motion(plan.segments[0].windows[0].src, plan.segments[0].windows[0].keys, ctx));
  // 405 is 720 x 9 / 16, the widest 9:16 crop of the source height. These sizes are literals and
  // must follow the constants at the top. The captions come after the scale because their script
  // is written for kW x kH. The chain is left without an output label, which the branches below
  // add.
  std::string graph = "[0:v]crop=405:720:x=" + pan.x_expr + ":y=" + pan.y_expr + ",scale=1080:1920," +
                      ff::ass_filter(ass.string(), j.caption_font->dir.string());
  ff::Args args{"-hide_banner", "-nostdin", "-ss", "0", "-i", source()};
  std::string sound = "0:a";
  if (branded) {
    // The logo drawn over the picture, the song looped under the voice.
    const auto& mark = j.watermarks.front();
    // duration=first ends the mix with the voice, not with the endless song, and normalize=0 stops
    // amix from scaling its inputs down.
    graph += "[vm];movie=filename=" + ff::escape_filter_value(mark.image_path) + "," + mark.scale_filter +
             "[wm];[vm][wm]overlay=" + mark.overlay_options + "[v];[1:a]volume=" + std::to_string(kSongGainDb) +
             "dB[song];[0:a][song]amix=inputs=2:duration=first:dropout_transition=0:normalize=0[a]";
    // -stream_loop applies to the input that follows it, and the song must be the second input
    // because the graph calls it [1:a].
    args.insert(args.end(), {"-stream_loop", "-1", "-i", song()});
    sound = "[a]";
  } else {
    graph += "[v]";
  }
  // Placed after the last input, -t limits the output, cutting the 70-s source and the looped song
  // to 60 s.
  args.insert(args.end(), {"-t", "60", "-filter_complex", graph, "-map", "[v]", "-map", sound, "-c:v", "libx264"});
  auto speed = ff::encoder_speed_args(ff::EncoderBackend::Software);
  args.insert(args.end(), speed.begin(), speed.end());
  args.insert(args.end(), {"-pix_fmt", "yuv420p", "-g", "60", "-b:v", "2500k", "-c:a", "aac", "-b:a", "128k",
                           "-movflags", "+faststart", "-y", (work_dir() / "bare.mp4").string()});
  return args;
}

void render_ours(benchmark::State& state, const domain::plan::RenderPlan& plan, const pipeline::render::RenderJob& j) {
  fs::path out = work_dir() / "ours.mp4";
  for (auto _ : state) {
    auto done = pipeline::render::render_clip(j, plan, out, pipeline::render::part_path_for(out), work_dir() / "work",
                                              nullptr);
    if (!done) state.SkipWithError(done.error().text.c_str());
  }
}

void render_bare(benchmark::State& state, const ff::Args& args) {
  for (auto _ : state)
    if (run_bare(args) != 0) state.SkipWithError("bare ffmpeg failed");
}

void ours(benchmark::State& state) { render_ours(state, follow_plan(), job()); }
void bare(benchmark::State& state) { render_bare(state, bare_list()); }
void ours_branded(benchmark::State& state) { render_ours(state, branded_plan(), job(true)); }
void bare_branded(benchmark::State& state) { render_bare(state, bare_list(true)); }

}  // namespace

// Wall time is what counts here, since CPU time spent in a separate ffmpeg process would not show
// up in this one's.
BENCHMARK(bare)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(ours)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(bare_branded)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(ours_branded)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
