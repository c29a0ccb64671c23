// The editor's media answers on long videos: filmstrips from the middle of a
// 2-hour 720p proxy (cold: nothing cached; cached: every still on disk), and
// the probe and details of a 2-hour video. The long files are one generated
// minute (720p test pattern, 30 fps, a keyframe every 15 frames as the
// proxies have: half a second) repeated without re-encoding.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "clients/ffmpeg_probe.hpp"
#include "clients/ffmpeg_tool.hpp"
#include "config/assets.hpp"
#include "db/db.hpp"
#include "pipeline/filmstrip.hpp"
#include "store/video.hpp"

namespace {

namespace fs = std::filesystem;

void run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> full{"-v", "error", "-nostdin", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  auto run = clients::ffmpeg::run_captured("/usr/bin/ffmpeg", full, 1'800'000);
  if (!run || !run->success()) throw std::runtime_error("fixture failed: " + (run ? run->err : ""));
}

struct Fixture {
  fs::path dir;
  fs::path two_hours;  // 120 minutes
  std::optional<db::Db> database;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "brolvek-editor-bench-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    config::assets::set_root(dir / "assets");  // tools from the system PATH
    const auto minute = dir / "minute.mp4";
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=30:duration=60", "-f", "lavfi", "-i",
                "sine=duration=60", "-c:v", "libx264", "-preset", "ultrafast", "-g", "15", "-pix_fmt", "yuv420p",
                "-c:a", "aac", "-shortest", minute.string()});
    two_hours = dir / "two-hours.mp4";
    // Stored as the application stores its previews: index first, a second of each stream per chunk.
    run_ffmpeg({"-stream_loop", "119", "-i", minute.string(), "-c", "copy", "-chunk_duration", "1000000", "-movflags",
                "+faststart", two_hours.string()});
    database.emplace(db::Db::open(dir / "brolvek.db").value());
    seed_details();
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  static constexpr const char* kConfig =
      R"({"range":[0,7200],"detection":{"genre":"talk","clip_length":[15,60],"prompt":""},"captions":{},)"
      R"("layout":{"ratio":"9:16","mode":"face","quality":"hd"}})";

  // The 2-hour video with 10 Get Clips runs of 30 clips each.
  void seed_details() {
    auto conn = database->lock();
    (void)conn.execute("INSERT INTO video (id, title, source_type, source_path, local_path, duration_secs) "
                       "VALUES ('long', 'Two hours', 'file', ?1, ?1, 7200)",
                       two_hours.string());
    for (int j = 0; j < 10; ++j) {
      auto job = fmt::format("job-{}", j);
      (void)conn.execute("INSERT INTO job (id, video_id, pipeline_config, status, created_at) "
                         "VALUES (?1, 'long', ?3, 'completed', ?2)",
                         job, fmt::format("2024-01-01 10:{:02}:00", j), kConfig);
      for (int c = 0; c < 30; ++c)
        (void)conn.execute("INSERT INTO clip (id, video_id, job_id, title, description, score, segments) "
                           "VALUES (?1, 'long', ?2, 'A moment', 'Why it works', ?3, "
                           "'[{\"start_ms\":1000,\"end_ms\":45000}]')",
                           fmt::format("{}-clip-{}", job, c), job, c * 0.03);
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// A strip of `count` stills every `interval` ms from the first hour on. The
// editor's first strip of a clip at the fitted zoom is 6 to 10 stills 2 to
// 8 s apart; 20 stills 128 s apart is a long clip zoomed out.
void filmstrip(benchmark::State& state, bool cached) {
  const auto& f = fixture();
  const std::int64_t interval = state.range(0), count = state.range(1);
  const std::int64_t start = 3'600'000 / interval * interval;
  const std::int64_t end = start + (count - 1) * interval;
  const auto cache = f.dir / fmt::format("strip-{}-{}", interval, count);
  if (cached) (void)pipeline::filmstrip::generate_filmstrip(f.two_hours, cache, interval, start, end);
  for (auto _ : state) {
    if (!cached) {
      state.PauseTiming();
      fs::remove_all(cache);
      state.ResumeTiming();
    }
    auto strip = pipeline::filmstrip::generate_filmstrip(f.two_hours, cache, interval, start, end);
    if (!strip || static_cast<std::int64_t>(strip->frames.size()) != count) {
      const auto why = strip ? fmt::format("{} of {} stills", strip->frames.size(), count) : error::display(strip.error());
      state.SkipWithError(why.c_str());
      break;
    }
  }
}

void BM_FilmstripCold(benchmark::State& state) { filmstrip(state, false); }
void BM_FilmstripCached(benchmark::State& state) { filmstrip(state, true); }
BENCHMARK(BM_FilmstripCold)
    ->Args({8'000, 8})
    ->Args({2'000, 10})
    ->Args({4'000, 20})
    ->Args({128'000, 20})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_FilmstripCached)->Args({8'000, 8})->Args({128'000, 20})->Unit(benchmark::kMillisecond);

void BM_ProbeTwoHourVideo(benchmark::State& state) {
  const auto path = fixture().two_hours.string();
  for (auto _ : state) {
    auto answer = clients::ffmpeg::ffprobe_json(path);
    auto probe = clients::ffmpeg::parse_video_probe(answer.value_or(""), path);
    if (!probe || probe->duration_secs < 7000) state.SkipWithError("probe failed");
  }
}
BENCHMARK(BM_ProbeTwoHourVideo)->Unit(benchmark::kMillisecond);

void BM_VideoDetailsTwoHourVideo(benchmark::State& state) {
  auto& db = *fixture().database;
  for (auto _ : state) {
    auto details = store::video::details(db, "long");
    if (!details || details->jobs.size() != 10) {
      state.SkipWithError(details ? "details without the 10 runs" : error::display(details.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(store::video::to_json(*details).dump());
  }
}
BENCHMARK(BM_VideoDetailsTwoHourVideo)->Unit(benchmark::kMillisecond);

}  // namespace
