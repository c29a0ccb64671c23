// Building one clip's render plan: a 90 s clip in three kept ranges with two
// b-roll inserts, three tracked persons moving about, a speaker timeline that
// turns every few seconds, and a transcript of about 2.5 words a second.
// Target: under 20 ms per plan. Caption pages come from a plain stand-in
// (four words a page on the clip timeline) so that the figure is the
// planner's own; the renderer's page builder is measured with the renderer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include "pipeline/plan/builder.hpp"

namespace {

namespace plan = pipeline::plan;

struct Fixture {
  store::clip::Clip clip;
  plan::PlanInputs inputs;
  std::unique_ptr<pipeline::transcribe::Transcript> transcript;  // the inputs point at it
};

// Four words a page, each word mapped onto the clip timeline through the range holding its start.
std::vector<domain::plan::PlanPage> four_word_pages(const pipeline::transcribe::Transcript& transcript,
                                            const std::vector<domain::time_range::TimeRange>& kept,
                                            const std::vector<pipeline::peaks::SilenceSpan>&) {
  std::vector<domain::plan::PlanPage> pages;
  std::int64_t offset = 0;
  for (const auto& range : kept) {
    for (const auto& seg : transcript.segments) {
      for (const auto& w : seg.words) {
        if (w.start_ms < range.start_ms || w.start_ms >= range.end_ms) continue;
        const std::int64_t start = w.start_ms - range.start_ms + offset;
        const std::int64_t end = std::min(w.end_ms, range.end_ms) - range.start_ms + offset;
        if (pages.empty() || pages.back().words.size() == 4) pages.push_back({start, end, {}});
        pages.back().words.push_back({w.word, start, end});
        pages.back().end_ms = end;
      }
    }
    offset += range.end_ms - range.start_ms;
  }
  return pages;
}

Fixture make_fixture(const std::string& mode) {
  Fixture f;
  f.clip.id = "bench";
  f.clip.segments = {{100000, 130000}, {140000, 170000}, {180000, 210000}};
  f.clip.start_ms = 100000;
  f.clip.end_ms = 210000;
  f.clip.edit.color_effect = "warm";
  f.clip.edit.music_asset_id = "song";
  f.clip.edit.broll = {{"b1", 110000, 3000}, {"b2", 150000, 2500}};
  auto& in = f.inputs;
  in.layout = {"9:16", mode, {}};
  in.captions.enabled = true;
  in.branding.watermark_path = "/logo.png";
  in.source_w = 1920;
  in.source_h = 1080;
  in.out = {1080, 1920};
  in.broll_assets = {{"b1", {{1920, 1080}, false, true}}, {"b2", {{800, 600}, true, true}}};
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> wobble(-0.004f, 0.004f);
  for (std::uint64_t person = 1; person <= 3; ++person) {
    pipeline::faces::FollowPath path;
    path.person_id = person;
    float x = 0.2f + 0.3f * static_cast<float>(person - 1), y = 0.4f;
    for (std::int64_t t = 100000; t <= 210000; t += 125) {
      x = std::clamp(x + wobble(rng) + (t % 20000 == 0 ? 0.1f : 0.0f), 0.05f, 0.95f);
      y = std::clamp(y + wobble(rng), 0.1f, 0.9f);
      path.points.push_back({t, {x - 0.05f, y - 0.08f, 0.1f, 0.16f}});
      if (t % 30000 == 0) path.cuts.push_back(t);
    }
    path.camera_cuts = {130000, 170000};
    in.follow_paths.push_back(std::move(path));
  }
  for (std::int64_t t = 100000; t < 210000; t += 4000) in.speaker_timeline.push_back({t, 1 + (t / 4000) % 3});
  f.transcript = std::make_unique<pipeline::transcribe::Transcript>();
  for (std::int64_t s = 95000; s < 215000; s += 4000) {
    pipeline::transcribe::Segment seg{"words", s, s + 4000, {}};
    for (std::int64_t w = s; w < s + 4000; w += 400) seg.words.push_back({"word", w, w + 350, 0.9f});
    f.transcript->segments.push_back(std::move(seg));
  }
  in.transcript = f.transcript.get();
  in.caption_pages = four_word_pages;
  in.silences = {{129800, 130300}, {169900, 170200}};
  return f;
}

void BM_BuildPlan(benchmark::State& state, const std::string& mode) {
  const auto f = make_fixture(mode);
  std::optional<domain::plan::RenderPlan> p;
  for (auto _ : state) {
    p = plan::build_render_plan(f.clip, f.inputs);
    benchmark::DoNotOptimize(p);
  }
  // What one plan holds, so a fixture that stopped exercising the planner shows.
  std::size_t keys = 0;
  for (const auto& seg : p->segments)
    for (const auto& w : seg.windows) keys += w.keys ? w.keys->size() : 0;
  state.counters["segments"] = static_cast<double>(p->segments.size());
  state.counters["keys"] = static_cast<double>(keys);
  state.counters["pages"] = p->caption ? static_cast<double>(p->caption->pages.size()) : 0;
}

BENCHMARK_CAPTURE(BM_BuildPlan, follow, std::string("Follow"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BuildPlan, three_windows, std::string("Three"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BuildPlan, facecam, std::string("Facecam"))->Unit(benchmark::kMillisecond);

}  // namespace
