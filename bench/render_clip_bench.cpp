// A 60-s 9:16 clip with captions and a follow crop, rendered by our clip
// render against one bare ffmpeg command line doing the same crop, scale,
// subtitles and encode on the same input, run in turn.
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
#include "pipeline/render/view.hpp"

#include "bench_fixture.hpp"

namespace ff = clients::ffmpeg;
namespace fs = std::filesystem;
using namespace pipeline::plan;

namespace {

constexpr std::uint32_t kW = 1080, kH = 1920, kSrcW = 1280, kSrcH = 720;

const fs::path& work_dir() { return bench_fixture::work_dir("brolvek-bench-render"); }
using bench_fixture::run_bare;

const std::string& source() {
  static const std::string path =
      bench_fixture::source_video(work_dir() / "source-70s-720p30.mp4", "1280x720", 70, {"-g", "60"});
  return path;
}

// A person walking across the frame: a key every 2 s, eased.
RenderPlan follow_plan() {
  RenderPlan plan;
  plan.ratio = "9:16";
  PlanWindow w;
  w.frame = {0, 0, 1, 1};
  std::vector<PlanKey> keys;
  for (int i = 0; i <= 30; ++i)
    keys.push_back({i * 2000, SrcView{0.3 + 0.4 * ((i % 4) / 3.0), 0.5, 1, std::nullopt}, Ease::EaseInOut});
  w.keys = keys;
  plan.segments = {{0, 60000, {w}}};
  PlanCaption c;
  c.tl_end_ms = 60000;
  c.x = 0.5;
  c.y = 0.82;
  c.size = 50;
  c.style = domain::text_style::default_caption_style();
  for (int p = 0; p < 60; ++p) {
    PlanPage page{p * 1000, p * 1000 + 1000, {}};
    for (int k = 0; k < 3; ++k) page.words.push_back({"word" + std::to_string(k), p * 1000 + k * 300, p * 1000 + k * 300 + 280});
    c.pages.push_back(page);
  }
  plan.caption = c;
  return plan;
}

pipeline::render::RenderJob job() {
  pipeline::render::RenderJob j;
  j.source_path = source();
  j.source_width = kSrcW;
  j.source_height = kSrcH;
  j.frame_rate = 30;
  j.output_width = kW;
  j.output_height = kH;
  fs::path fonts = fs::path(BROLVEK_SCRIPTS_DIR).parent_path() / "build" / "fonts";
  if (const char* given = std::getenv("BROLVEK_BENCH_FONTS")) fonts = given;
  j.caption_font = pipeline::captions::load_subtitle_font("Anton", 400, fonts, work_dir() / "no-user-fonts");
  return j;
}

// The same picture by hand: one crop with the follow expression, the scale,
// the caption script, the encoder's own settings.
ff::Args bare_list() {
  auto plan = follow_plan();
  auto j = job();
  fs::path ass = work_dir() / "bare-caption.ass";
  std::ofstream(ass) << *pipeline::captions::write_captions_ass(*plan.caption, *j.caption_font, kW, kH);
  pipeline::render::view::WindowContext ctx;
  ctx.box_aspect = static_cast<double>(kW) / kH;
  ctx.source_w = kSrcW;
  ctx.source_h = kSrcH;
  ctx.escape_commas = true;
  auto pan = std::get<pipeline::render::view::Pan>(
      pipeline::render::view::cover_crop_motion(plan.segments[0].windows[0].src, plan.segments[0].windows[0].keys, ctx));
  std::string graph = "[0:v]crop=405:720:x=" + pan.x_expr + ":y=" + pan.y_expr + ",scale=1080:1920," +
                      ff::ass_filter(ass.string(), j.caption_font->dir.string()) + "[v]";
  ff::Args args{"-hide_banner", "-nostdin", "-ss", "0", "-i", source(), "-t", "60", "-filter_complex", graph,
                "-map", "[v]", "-map", "0:a", "-c:v", "libx264"};
  auto speed = ff::encoder_speed_args(ff::EncoderBackend::Software);
  args.insert(args.end(), speed.begin(), speed.end());
  args.insert(args.end(), {"-pix_fmt", "yuv420p", "-g", "60", "-b:v", "2500k", "-c:a", "aac", "-b:a", "128k",
                           "-movflags", "+faststart", "-y", (work_dir() / "bare.mp4").string()});
  return args;
}

void ours(benchmark::State& state) {
  auto plan = follow_plan();
  auto j = job();
  fs::path out = work_dir() / "ours.mp4";
  for (auto _ : state) {
    auto done = pipeline::render::render_clip(j, plan, out, pipeline::render::part_path_for(out), work_dir() / "work",
                                              nullptr);
    if (!done) state.SkipWithError(done.error().text.c_str());
  }
}

void bare(benchmark::State& state) {
  auto args = bare_list();
  for (auto _ : state)
    if (run_bare(args) != 0) state.SkipWithError("bare ffmpeg failed");
}

}  // namespace

BENCHMARK(bare)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(ours)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
