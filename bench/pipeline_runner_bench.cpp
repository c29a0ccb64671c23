// The job runner's own cost per stage: a job of 1,000 stages that do nothing,
// so every microsecond is bookkeeping: the job row's stage and progress, one
// stage-timing row, the artifact-pointer checks and two progress events per
// stage, over a real database file. The figure to watch is "per_stage".
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "config/artifacts.hpp"
#include "config/cancel.hpp"
#include "db/db.hpp"
#include "json/record.hpp"
#include "pipeline/context.hpp"
#include "pipeline/runner.hpp"
#include "store/job.hpp"

namespace {

constexpr std::size_t kStages = 1000;

struct Fixture {
  std::filesystem::path dir;
  app::App app;
  store::job::Job job;
  std::vector<pipeline::StageDef> stages;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brolvek-runner-bench-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    config::artifacts::set_root(dir / "artifacts");
    app.data_dir = dir;
    app.db = db::Db::open(dir / "brolvek.db").value();
    store::job::FileVideoSource source{"/videos/talk.mp4", "talk.mp4", 600, 30, 1920, 1080, 1000};
    auto config = json::record::read<domain::pipeline_config::PipelineConfig>(
        R"({"range":[0,60],"detection":{"genre":"talk","clip_length":[15,60],"prompt":""},"captions":{},)"
        R"("layout":{"ratio":"9:16","mode":"follow","quality":"full_hd"}})");
    job = store::job::create_with_video(*app.db, {source, config.value()}).value();
    // Real stage ids in turn, so the artifact-pointer checks run as in a job.
    for (std::size_t i = 0; i < kStages; ++i) stages.push_back(pipeline::STAGES[i % pipeline::STAGES.size()]);
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

void BM_RunnerOverheadPerStage(benchmark::State& state) {
  Fixture f;
  const pipeline::runner::RunnerHooks hooks{
      [](pipeline::context::JobRunContext&, std::size_t, const pipeline::StageDef&) -> error::Result<bool> {
        return false;
      },
      [](const std::string&, const std::string&) {}};
  auto config = pipeline::job_config(f.job).value();
  for (auto _ : state) {
    if (!config::cancel::begin(f.job.id)) state.SkipWithError("slot busy");
    pipeline::runner::run_job_thread(pipeline::context::make_context(f.app, f.job, config, f.stages), hooks);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kStages));
  state.counters["per_stage"] = benchmark::Counter(static_cast<double>(state.iterations() * kStages),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RunnerOverheadPerStage)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
