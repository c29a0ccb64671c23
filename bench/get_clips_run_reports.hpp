#pragma once
// What the whole-run benchmark prints once the run is over: each stage's time,
// cores and memory; the render stage against its encoders run again alone,
// once or in pairs of reruns.
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "get_clips_run_calls.hpp"
#include "get_clips_run_sampler.hpp"
#include "road/road_model.hpp"

namespace get_clips_run {

struct Stages {
  std::map<std::string, double> secs;
  std::map<std::string, std::pair<double, double>> span;  // seconds into the run
};

// The table of the job's stages (its stage-timing rows) with the tree's cores,
// memory and busiest processes in each, then the cores busy each 10 s.
Stages report_stages(benchmark::State& state, const Timeline& timeline, const json& timings, double wall,
                     const std::vector<int>& processors);

// Whether the stage table adds up to the run (stages that ran side by side
// share their work; some falls between stages), then where the run's idle
// core-seconds went: the stages laid end to end (those that overlap as one
// row), and the time between them, each with its wall, work, cores busy and
// idle core-seconds (wall × cores − work).
void report_idle_by_stage(const Timeline& timeline, const Stages& stages, double wall, double cores);

// The render stage against its encoders run again alone, as the stage ran
// them: the same commands (encoder, threads, inputs, nice level), as many
// side by side, each worker's in its order, on the same cores. Wall: the
// stage's (its plans and checks included) against the pool's; work: the
// stage's process tree, the background preview's share left out, against
// the pool's. The machine's load beside each. Returns the pool's wall time.
double report_render_against_bare(const Timeline& timeline, const std::vector<Call>& render, double from, double to,
                                  const std::vector<int>& processors, pid_t app);

// The render stage against its bare pool in pairs close in time: the video's
// clips made again, each render's encoders replayed alone right after it;
// the medians are the figures.
void report_render_pairs(benchmark::State& state, const road::Model& model, const std::string& video_id,
                         const json& config, const std::vector<int>& processors, int pairs);

}  // namespace get_clips_run
