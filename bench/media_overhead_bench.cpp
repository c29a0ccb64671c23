// Our tool runner against a bare ffmpeg run of the same argument list: the
// proxy of a long 1080p30 source and one clip render graph over it.
//
// BROLVEK_BENCH_SOURCE names the source (bench/media_overhead.sh makes a
// 10-minute one); without it a 10-second source is generated in /tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "clients/ffmpeg_args.hpp"
#include "clients/ffmpeg_probe.hpp"
#include "clients/ffmpeg_render.hpp"
#include "clients/ffmpeg_run.hpp"
#include "config/artifacts.hpp"
#include "config/assets.hpp"

#include "bench_fixture.hpp"

namespace ff = clients::ffmpeg;
namespace fs = std::filesystem;

namespace {

const fs::path& work_dir() { return bench_fixture::work_dir("brolvek-bench-media"); }
using bench_fixture::run_bare;

const std::string& source() {
  static const std::string path =
      bench_fixture::source_video(work_dir() / "source-10s-1080p30.mp4", "1920x1080", 10);
  return path;
}

double source_secs() {
  auto info = ff::probe_info(source());
  return info ? info->duration_secs : 0.0;
}

ff::Args proxy_list() {
  ff::ProxyParams p{.width = "-2", .height = 720, .fps_capped = true, .max_fps = 30, .keyframe_interval = 60,
                    .video_kbps = 2500};
  return ff::proxy_args(source(), (work_dir() / "proxy.mp4").string(), ff::EncoderBackend::Software, p, std::nullopt,
                        ff::PreviewIndex::Plain);
}

// A vertical clip of three ranges spread over the source, cropped and scaled.
ff::Args render_list() {
  double total = source_secs();
  ff::RenderGraphInput in;
  in.source = source();
  in.output = (work_dir() / "clip.mp4").string();
  double len = std::min(20.0, total / 4);
  for (double at : {total * 0.6, total * 0.1, total * 0.3}) {
    in.segments.push_back({at, at + len, "crop=ih*9/16:ih,scale=1080:1920"});
  }
  in.video_kbps = 6000;
  in.graph_script = (work_dir() / "clip.graph").string();
  if (auto written = config::artifacts::write_bytes(in.graph_script, ff::render_graph_text(in)); !written)
    throw std::runtime_error(written.error().text);
  return ff::render_filter_graph(in);
}

void ours(benchmark::State& state, ff::Args (*list)()) {
  auto args = list();
  double secs = source_secs();
  for (auto _ : state) {
    auto done = clients::ffmpeg_run::run_ffmpeg(args, secs, [](double) {});
    if (!done) state.SkipWithError(done.error().text.c_str());
  }
}

void bare(benchmark::State& state, ff::Args (*list)()) {
  auto args = list();
  for (auto _ : state) {
    if (run_bare(args) != 0) state.SkipWithError("bare ffmpeg failed");
  }
}

}  // namespace

BENCHMARK_CAPTURE(bare, proxy, proxy_list)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(ours, proxy, proxy_list)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(bare, render, render_list)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(ours, render, render_list)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
