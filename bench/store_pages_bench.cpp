// Library and clip-gallery pages over a large database: 10,000 videos, each
// with a Get Clips job, and 100,000 clips. A page of 24 is read and written as
// the JSON answer the front-end receives.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "db/db.hpp"
#include "store/clip.hpp"
#include "store/job.hpp"
#include "store/video.hpp"

namespace {

constexpr int kVideos = 10'000;
constexpr int kClips = 100'000;
constexpr int kPage = 24;

// Holds the seeded database that all the benchmarks here read. The constructor does the slow
// filling once and aborts the process if an insert fails or the clip total is off, so no timing
// comes from a partly filled database.
struct Fixture {
  std::filesystem::path dir;
  // Optional because the database can only be opened in the constructor body, once the directory
  // exists.
  std::optional<db::Db> database;
  std::string page_job;  // a job with exactly one page of clips

  Fixture() {
    // mkdtemp writes the unique name over the six X characters in place, so this has to be a
    // mutable string and not a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "brolvek-bench-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    database.emplace(db::Db::open(dir / "brolvek.db").value());
    auto conn = database->lock();
    // One transaction spans all 120,000 inserts, which spares a commit for each row.
    auto filled = conn.transaction([&]() -> error::Result<void> {
      // The last video's job holds exactly one page; the other clips are
      // spread evenly over the other videos.
      int base = (kClips - kPage) / (kVideos - 1);
      // 99,976 clips over 9,999 videos give base 9 and extra 9,985: videos 0 to 9,984 get 10
      // clips, the next 14 get 9, and the last gets 24, which adds up to 100,000.
      int extra = (kClips - kPage) % (kVideos - 1);
      int clip_number = 0;
      for (int v = 0; v < kVideos; ++v) {
        std::string video_id = fmt::format("video-{:05}", v);
        std::string job_id = fmt::format("job-{:05}", v);
        // One second per video, so each created_at is distinct and rises with v: 3,661 becomes
        // 01:01:01 and the last, 9,999, becomes 02:46:39.
        std::string created = fmt::format("2024-01-01 {:02}:{:02}:{:02}", v / 3600 % 24, v / 60 % 60, v % 60);
        if (auto ok = conn.execute("INSERT INTO video (id, title, source_type, source_path, local_path, duration_secs, "
                                   "width, height, fps, file_size_bytes, created_at) "
                                   "VALUES (?1, ?2, 'file', ?3, ?3, 600.5, 1920, 1080, 30, 123456789, ?4)",
                                   video_id, "A long talk " + std::to_string(v), "/videos/" + video_id + ".mp4",
                                   created);
            !ok) {
          return db::pass(ok);
        }
        if (auto ok = conn.execute("INSERT INTO job (id, video_id, pipeline_config, status, created_at) "
                                   "VALUES (?1, ?2, '{\"range\":[0,600]}', 'completed', ?3)",
                                   job_id, video_id, created);
            !ok) {
          return db::pass(ok);
        }
        int clips = v == kVideos - 1 ? kPage : base + (v < extra ? 1 : 0);
        // clip_number runs on across videos, while c restarts for each one.
        for (int c = 0; c < clips; ++c, ++clip_number) {
          if (auto ok = conn.execute(
                  "INSERT INTO clip (id, video_id, job_id, title, description, hook, score, segments, edit) "
                  "VALUES (?1, ?2, ?3, 'A moment worth sharing', 'Why this moment works', 'Wait for it', ?4, "
                  "'[{\"start_ms\":120000,\"end_ms\":150000},{\"start_ms\":160000,\"end_ms\":171000}]', "
                  "'{\"music_asset_id\":null,\"color_effect\":\"vivid\",\"sfx\":false,\"broll\":[],\"emphasis_ms\":[]}')",
                  db::new_id(), video_id, job_id, (clip_number % 97) / 97.0);
              !ok) {
            return db::pass(ok);
          }
        }
        if (v == kVideos - 1) page_job = job_id;
      }
      return {};
    });
    if (!filled) std::abort();
    // Checks the spreading arithmetic above against the rows really stored; changing kClips,
    // kVideos or kPage must keep this total exact.
    auto total = conn.query_one("SELECT COUNT(*) FROM clip", [](const db::Statement& r) { return r.integer(0); });
    if (!total || *total != kClips) std::abort();
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

// The static is built on the first call and then shared. Each benchmark calls this before its
// timing loop, so the seeding stays out of the measured time.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void list_videos(benchmark::State& state) {
  auto& f = fixture();
  auto offset = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    auto page = store::video::list_page(*f.database, kPage, offset).value();
    nlohmann::ordered_json answer = nlohmann::ordered_json::array();
    for (const auto& row : page) answer.push_back(store::video::to_json(row));
    std::string text = answer.dump();
    benchmark::DoNotOptimize(text);
    // Guards the measurement: an answer with fewer rows would look faster than a real page.
    if (page.size() != kPage) state.SkipWithError("short page");
  }
}
// The arguments are row offsets for the start, the middle and the end. The last is 9,976, the
// largest offset that still leaves 24 rows.
BENCHMARK(list_videos)->Arg(0)->Arg(5'000)->Arg(kVideos - kPage)->Unit(benchmark::kMillisecond);

void count_videos(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(store::video::count(*f.database).value());
}
BENCHMARK(count_videos)->Unit(benchmark::kMillisecond);

void list_job_clips(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // page_job is the one job with 24 clips; the others have 9 or 10 and would fail the size check
    // below.
    auto clips = store::clip::list_for_job(*f.database, f.page_job).value();
    nlohmann::ordered_json answer = nlohmann::ordered_json::array();
    for (const auto& clip : clips) answer.push_back(store::clip::to_json(clip));
    std::string text = answer.dump();
    benchmark::DoNotOptimize(text);
    if (clips.size() != kPage) state.SkipWithError("not one page");
  }
}
BENCHMARK(list_job_clips)->Unit(benchmark::kMillisecond);

}  // namespace
