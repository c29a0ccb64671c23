// The editor's media answers on long videos: a filmstrip of 20 stills from a
// 60-minute 720p proxy (cold: nothing cached; cached: every still on disk),
// and the probe and details of a 2-hour video. The long files are one
// generated minute (720p test pattern, 30 fps, a keyframe every 60 frames as the proxies
// have) repeated without re-encoding.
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
  fs::path hour;       // 60 minutes
  fs::path two_hours;  // 120 minutes
  std::optional<db::Db> database;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "brolvek-editor-bench-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    config::assets::set_root(dir / "assets");  // tools from the system PATH
    const auto minute = dir / "minute.mp4";
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=30:duration=60", "-f", "lavfi", "-i",
                "sine=duration=60", "-c:v", "libx264", "-preset", "ultrafast", "-g", "60", "-pix_fmt", "yuv420p",
                "-c:a", "aac", "-shortest", minute.string()});
    hour = dir / "hour.mp4";
    two_hours = dir / "two-hours.mp4";
    run_ffmpeg({"-stream_loop", "59", "-i", minute.string(), "-c", "copy", hour.string()});
    run_ffmpeg({"-stream_loop", "119", "-i", minute.string(), "-c", "copy", two_hours.string()});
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

// 20 stills: every 128 s from 0 (seeking mode) or every 4 s from 30 min (one decode of the span).
void filmstrip(benchmark::State& state, bool cached) {
  const auto& f = fixture();
  const std::int64_t interval = state.range(0);
  const std::int64_t start = interval >= 8000 ? 0 : 1'800'000;
  const std::int64_t end = start + 19 * interval;
  const auto cache = f.dir / fmt::format("strip-{}", interval);
  if (cached) (void)pipeline::filmstrip::generate_filmstrip(f.hour, cache, interval, start, end);
  for (auto _ : state) {
    if (!cached) {
      state.PauseTiming();
      fs::remove_all(cache);
      state.ResumeTiming();
    }
    auto strip = pipeline::filmstrip::generate_filmstrip(f.hour, cache, interval, start, end);
    if (!strip || strip->frames.size() != 20) state.SkipWithError("filmstrip did not give 20 stills");
  }
}

void BM_FilmstripCold(benchmark::State& state) { filmstrip(state, false); }
void BM_FilmstripCached(benchmark::State& state) { filmstrip(state, true); }
BENCHMARK(BM_FilmstripCold)->Arg(128'000)->Arg(4'000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FilmstripCached)->Arg(128'000)->Arg(4'000)->Unit(benchmark::kMillisecond);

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
