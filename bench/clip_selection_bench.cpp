// The work of a Get Clips job's selection stages outside the model calls, for
// a 60-minute transcript with 40 detected moments: detection prompt, windows,
// window texts and answer reading; candidates.json; moment selection, edit
// prompt and schema, moment texts and answer resolution; editplan.json; judge
// texts and answers, loudness ranking over the hour's peaks, clip rows stored
// in the database; and the cut snapping of every clip. The model's answers
// are canned; nothing waits on a model. Target: under 200 ms per job.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <span>

#include <fmt/format.h>

#include "config/artifacts.hpp"
#include "db/db.hpp"
#include "pipeline/cuts.hpp"
#include "pipeline/detect/stage.hpp"
#include "pipeline/edit/stage.hpp"
#include "pipeline/score/stage.hpp"
#include "store/job.hpp"

namespace {

namespace fs = std::filesystem;
using pipeline::detect::ClipCandidate;
using pipeline::transcribe::Segment;
using pipeline::transcribe::Transcript;
using pipeline::transcribe::WordTimestamp;

constexpr int kSegments = 720;  // 5 s each: one hour
// Upper limit on the candidates detect_side passes on, not a promise that so many are found.
constexpr int kMoments = 40;

// Builds segments that start every 5 s and last 4.7 s. Their 14 words start 330 ms apart and last
// 300 ms, so the last one ends at 13 * 330 + 300 = 4590 ms, inside its segment. Word names repeat
// after 97: segment 7 starts at word 98, which is named "word1".
Transcript hour_transcript() {
  Transcript t{"english", {}};
  for (int k = 0; k < kSegments; ++k) {
    Segment s{"", 5000LL * k, 5000LL * k + 4700, {}};
    for (int w = 0; w < 14; ++w) {
      const auto word = fmt::format("word{}", (k * 14 + w) % 97);
      s.text += (w ? " " : "") + word;
      s.words.push_back(WordTimestamp{word, s.start_ms + w * 330, s.start_ms + w * 330 + 300, 0.9f});
    }
    t.segments.push_back(std::move(s));
  }
  return t;
}

// Twelve clips of one window, a third of them out of the transcript's range.
std::string detect_answer(std::size_t first) {
  std::string clips;
  for (int i = 0; i < 12; ++i) {
    // Starts are three segments apart but each clip reaches five further, so neighbours overlap:
    // from first = 0 they are 0 to 5, 3 to 8, and so on up to 33 to 38.
    const auto start = first + static_cast<std::size_t>(i) * 3;
    clips += fmt::format(R"({}{{"start_seg":{},"end_seg":{},"title":"A moment worth a short clip number {}","reason":"It lands."}})",
                         i ? "," : "", start, start + 5, i);
  }
  // The JSON sits in a Markdown fence with text around the object, so parse_clips has to find its
  // way to it.
  return "```json\n{\"clips\":[" + clips + "]}\n```";
}

// An edit that keeps two stretches and drops the segment between them. For first = 10 it takes 10
// to 13 and 15 to 18, stresses 11 and 16, and asks for b-roll near 12. The doubled braces are fmt
// escapes for single ones.
std::string edit_answer(std::size_t first) {
  return fmt::format(R"({{"analysis":"Hook then payoff.","segments":[{{"start_seg":{},"end_seg":{},"start_word":"word3"}},)"
                     R"({{"start_seg":{},"end_seg":{},"end_word":"word9"}}],"emphasis":[{},{}],"color":2,)"
                     R"("broll":[{{"near_seg":{},"catalog":1,"because":"shown"}}]}})",
                     first, first + 3, first + 5, first + 8, first + 1, first + 6, first + 2);
}

struct Fixture {
  // The process id keeps two runs at the same time from sharing a database and artifacts.
  fs::path dir = fs::temp_directory_path() / fmt::format("brolvek-selection-bench-{}", ::getpid());
  Transcript transcript = hour_transcript();
  std::optional<db::Db> db;
  std::string video_id;
  std::string job_id;
  pipeline::score::PeaksView peaks;
  std::vector<pipeline::peaks::SilenceSpan> silences;

  Fixture() {
    fs::create_directories(dir);
    // The stages find their files by video and job id alone, so the root must be set before any of
    // them writes or reads.
    config::artifacts::set_root(dir / "artifacts");
    db.emplace(db::Db::open(dir / "brolvek.db").value());
    store::job::FileVideoSource source;
    source.path = "/videos/hour.mp4";
    source.file_name = "hour.mp4";
    source.duration_secs = 3600;
    auto config = json::record::read<domain::pipeline_config::PipelineConfig>(
        R"({"range":[0,3600],"detection":{"genre":"podcast","clip_length":[15,60],"prompt":""},"captions":{},)"
        R"("layout":{"ratio":"9:16","mode":"static","quality":"hd"},"editing_style":{"enabled":true}})");
    auto job = store::job::create_with_video(*db, store::job::CreateJobInput{source, config.value()}).value();
    video_id = job.video_id;
    job_id = job.id;
    peaks.hop_ms = 20;
    // 180,000 peaks of 20 ms cover the 3,600 s of the transcript. The values run from 0 to 0.999,
    // and the largest product, 179,999 * 7919, is about 1.43 billion and still fits an int.
    for (int i = 0; i < 180000; ++i) peaks.peaks.push_back(static_cast<float>((i * 7919) % 1000) / 1000.0f);
    // One silence for each 300 ms gap between segments, the first from 4700 to 5000 ms. These are
    // what the cuts are snapped against.
    for (int k = 0; k < kSegments; ++k) silences.push_back({5000LL * k + 4700, 5000LL * k + 5000});
  }
  ~Fixture() { fs::remove_all(dir); }
};

// Cuts the transcript into windows whose budget depends on the system prompt, then reads one
// canned answer per window. Its result leaves only through the candidates file, which edit_side
// reads back, so this has to run first.
void detect_side(const Fixture& f) {
  pipeline::detect::DetectSettings settings;
  const auto system = pipeline::detect::build_prompt(settings, f.transcript.language, false, {});
  const auto windows = pipeline::detect::token_windows(pipeline::detect::segment_token_estimates(f.transcript.segments),
                                                       pipeline::detect::window_budget(settings, system), settings.overlap);
  std::vector<ClipCandidate> found;
  for (const auto& w : windows) {
    // The text is not used further; DoNotOptimize keeps the compiler from dropping the work being
    // timed.
    benchmark::DoNotOptimize(pipeline::detect::window_transcript(f.transcript, {}, w.first, w.end));
    auto clips = pipeline::detect::parse_clips(detect_answer(w.first), f.transcript, 15000).value();
    found.insert(found.end(), clips.begin(), clips.end());
  }
  // The minimum lets resize only shorten the list: 48 clips become 40, while 36 stay 36 instead of
  // being padded with empty candidates.
  found.resize(std::min<std::size_t>(found.size(), kMoments));
  (void)pipeline::detect::write_candidates(f.video_id, f.job_id, found).value();
}

std::vector<pipeline::edit::EditedClip> edit_side(const Fixture& f) {
  namespace edit = pipeline::edit;
  const auto candidates = pipeline::detect::read_candidates(f.video_id, f.job_id).value().value();
  edit::EditSettings settings;
  settings.broll = true;
  settings.color_effect_auto = true;
  const edit::PromptCatalogs catalogs{{}, {{"a", "Waves"}, {"b", "City"}, {"c", "Crowd"}}};
  const auto system = edit::build_prompt(settings, catalogs, false, {});
  benchmark::DoNotOptimize(edit::plan_schema(settings, catalogs).dump());
  std::vector<edit::EditedClip> clips;
  for (const auto& moment : edit::select_moments(candidates, settings.moment_overlap)) {
    const auto [first, end] = edit::moment_window(f.transcript, moment);
    benchmark::DoNotOptimize(edit::moment_transcript(f.transcript, {}, first, end));
    // The canned answer is numbered from this moment's own window, so its segment numbers follow
    // the moment being resolved.
    clips.push_back(edit::resolve_plan(edit_answer(first), f.transcript, first, end, settings, moment, catalogs));
  }
  // Every canned answer asks for the same catalog entry, so this step has repeated picks to deal
  // with.
  clips = edit::limit_broll_reuse(std::move(clips), 2);
  (void)edit::write_edit_plan(f.video_id, f.job_id, clips).value();
  // The plan file is written as part of the measured work, but scoring takes the clips from
  // memory.
  return clips;
}

void score_side(Fixture& f, std::vector<pipeline::edit::EditedClip> clips) {
  namespace score = pipeline::score;
  std::vector<score::ScoredClip> scored;
  for (auto& clip : clips) {
    // The text must be taken before the next line moves the clip away.
    benchmark::DoNotOptimize(score::clip_text(f.transcript, clip));
    // Each clip gets the same 0.73, so the model scores alone do not separate them in the ranking.
    scored.push_back({std::move(clip), score::parse_score(R"({"score":0.73})")});
  }
  auto ranked = score::rank_clips(std::move(scored), {score::keep_count(std::nullopt, 3600.0), 0.5f}, f.peaks);
  // Snapping only reads the segments and its result is discarded. It has to come before the rows
  // are made, since that moves the ranked clips out.
  for (const auto& c : ranked) benchmark::DoNotOptimize(pipeline::cuts::snap_cuts(c.clip.segments, f.silences, 300));
  (void)store::clip::replace_for_job(*f.db, f.video_id, f.job_id, score::clip_rows(std::move(ranked), f.video_id, f.job_id))
      .value();
}

void BM_SelectionOutsideModelCalls(benchmark::State& state) {
  // Set up outside the loop, so creating the database and transcript is not timed. All iterations
  // work on the same job, so from the second on replace_for_job meets the rows of the one before.
  Fixture f;
  for (auto _ : state) {
    detect_side(f);
    score_side(f, edit_side(f));
  }
}
BENCHMARK(BM_SelectionOutsideModelCalls)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
