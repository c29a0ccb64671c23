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
#include "commands/ffmpeg_run.hpp"
#include "config/assets.hpp"

extern char** environ;

namespace ff = clients::ffmpeg;
namespace fs = std::filesystem;

namespace {

const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / "brolvek-bench-media";
    fs::create_directories(d);
    config::assets::set_root(d / "assets");
    return d;
  }();
  return dir;
}

// Runs ffmpeg directly, output discarded: the baseline.
int run_bare(const ff::Args& args) {
  std::string program = config::assets::tool_path("ffmpeg").string();
  std::vector<char*> argv{program.data()};
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return rc;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

const std::string& source() {
  static const std::string path = [] {
    if (const char* given = std::getenv("BROLVEK_BENCH_SOURCE")) return std::string(given);
    fs::path p = work_dir() / "source-10s-1080p30.mp4";
    if (!fs::exists(p)) {
      ff::Args make{"-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=10",
                    "-f", "lavfi", "-i", "sine=duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                    "-shortest", p.string()};
      if (run_bare(make) != 0) throw std::runtime_error("cannot make the bench source");
    }
    return p.string();
  }();
  return path;
}

double source_secs() {
  auto info = ff::probe_info(source());
  return info ? info->duration_secs : 0.0;
}

ff::Args proxy_list() {
  ff::ProxyParams p{.width = "-2", .height = 720, .fps_capped = true, .max_fps = 30, .keyframe_interval = 60,
                    .video_kbps = 2500};
  return ff::proxy_args(source(), (work_dir() / "proxy.mp4").string(), ff::EncoderBackend::Software, p, std::nullopt);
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
  return ff::render_filter_graph(in);
}

void ours(benchmark::State& state, ff::Args (*list)()) {
  auto args = list();
  double secs = source_secs();
  for (auto _ : state) {
    auto done = commands::ffmpeg_run::run_ffmpeg(args, secs, [](double) {});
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
