// The transcript reader's answer on a two-hour transcript (2,000 lines of ten
// words, 20,000 words, as bench/transcript_reader.sh seeds it, with three
// diarised speakers): get_transcript_details' work from the stored files to
// the answer's text, beside the former way (the transcript read into its
// record and written again) and a plain parse and re-serialise of the same
// file (nlohmann::json) as the yardstick. Milliseconds per call; on a shared
// machine the ratios are the honest figures.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_fixture.hpp"
#include "commands/transcript.hpp"
#include "db/db.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kVideo = "bench-two-hours";
constexpr int kLines = 2000;
constexpr int kWordsPerLine = 10;
constexpr int kLineMs = 3600;

std::string two_hour_transcript() {
  static const char* vocabulary[] = {"the",    "team",   "started", "a",     "small",   "experiment", "on",
                                     "monday", "and",    "nobody",  "expected", "much", "from",       "it",
                                     "until",  "every",  "meeting", "got",   "shorter", "and",        "clearer"};
  constexpr int kVocabulary = sizeof vocabulary / sizeof *vocabulary;
  nlohmann::ordered_json segments = nlohmann::ordered_json::array();
  for (int s = 0; s < kLines; ++s) {
    const int start = s * kLineMs;
    nlohmann::ordered_json words = nlohmann::ordered_json::array();
    std::string text;
    for (int w = 0; w < kWordsPerLine; ++w) {
      const std::string word = vocabulary[(s * 7 + w) % kVocabulary];
      text += (w ? " " : "") + word;
      words.push_back({{"word", word}, {"start_ms", start + w * 330}, {"end_ms", start + w * 330 + 300},
                       {"probability", 0.9}});
    }
    segments.push_back(
        {{"text", text}, {"start_ms", start}, {"end_ms", start + kWordsPerLine * 330}, {"words", std::move(words)}});
  }
  return nlohmann::ordered_json{{"version", 1}, {"language", "english"}, {"segments", std::move(segments)}}.dump();
}

std::string diarisation() {
  nlohmann::ordered_json segments = nlohmann::ordered_json::array();
  for (int s = 0; s < kLines; ++s)
    segments.push_back({{"start_ms", s * kLineMs}, {"end_ms", s * kLineMs + kWordsPerLine * 330},
                        {"speaker", s / 4 % 3 + 1}});
  nlohmann::ordered_json speakers = nlohmann::ordered_json::array();
  for (int speaker = 1; speaker <= 3; ++speaker) speakers.push_back({{"speaker", speaker}, {"gender", "unknown"}});
  return nlohmann::ordered_json{{"video_id", kVideo},         {"model", "bench"},         {"speaker_count", 3},
                                {"segments", std::move(segments)}, {"speakers", std::move(speakers)}}
      .dump();
}

struct Fixture {
  std::optional<db::Db> database;
  fs::path transcript_file;

  Fixture() {
    const fs::path dir = bench_fixture::work_dir("brolvek-bench-transcript-details");
    const fs::path artifacts = dir / "artifacts" / kVideo;
    fs::create_directories(artifacts);
    transcript_file = artifacts / "transcript.json";
    std::ofstream(transcript_file) << two_hour_transcript();
    std::ofstream(artifacts / "diarize.json") << diarisation();
    fs::remove(dir / "brolvek.db");
    database.emplace(db::Db::open(dir / "brolvek.db").value());
    auto conn = database->lock();
    const auto done = conn.execute(
        "INSERT INTO video (id, title, source_type, source_path, local_path, duration_secs, media_kind) "
        "VALUES (?1, 'Two hours of talk', 'file', '/talk.ogg', '/talk.ogg', 7200, 'audio')",
        std::string(kVideo));
    if (!done) std::abort();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void TranscriptDetails(benchmark::State& state) {
  auto& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto details = commands::transcript::load_transcript_details(*f.database, kVideo);
    if (!details) {
      state.SkipWithError("the details failed");
      return;
    }
    const auto text = commands::transcript::to_json(*details);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(TranscriptDetails)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The former way: the transcript read into its record and written again
// (what the answer did before it handed the stored text through).
void TypedReadAndWrite(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto stored = commands::transcript::load_stored_transcript(*f.database, kVideo);
    if (!stored) {
      state.SkipWithError("the read failed");
      return;
    }
    auto text = pipeline::transcribe::to_json(stored->transcript);
    benchmark::DoNotOptimize(text->data());
  }
}
BENCHMARK(TypedReadAndWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The yardstick: the same file read, parsed into a tree and written again.
void PlainParseAndWrite(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::ifstream in(f.transcript_file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto value = nlohmann::ordered_json::parse(text.str());
    auto out = value.dump();
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(PlainParseAndWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
