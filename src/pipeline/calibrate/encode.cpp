/*
 * Measures how many ffmpeg encodes this machine should run side by side. calibrate_render_with
 * makes a test clip, builds one render graph from a synthetic plan and encodes it with one
 * candidate number of parallel copies after another. The measured throughputs give the worker
 * count, and a failed run gives the ceiling. The encoder choice, the encodes and the CPU budget
 * are reached through an EncodeRunner, so the sweep also works with a caller's own functions;
 * product_runner supplies the real ones.
 */
#include "pipeline/calibrate/encode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "clients/ffmpeg_encoders.hpp"
#include "clients/ffmpeg_run.hpp"
#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "error/try.hpp"
#include "pipeline/calibrate/sweep.hpp"
#include "config/parallel.hpp"
#include "pipeline/render/effects.hpp"
#include "pipeline/render/graph.hpp"

namespace pipeline::calibrate::encode {

namespace fs = std::filesystem;
namespace ff = clients::ffmpeg;
using Clock = std::chrono::steady_clock;

namespace {

// The source is landscape and the output portrait, so the trial has to reframe the picture and not
// just copy it.
constexpr std::uint32_t kSourceWidth = 1280;
constexpr std::uint32_t kSourceHeight = 720;
constexpr double kSourceRate = 30;
constexpr std::uint32_t kOutputWidth = 1080;
constexpr std::uint32_t kOutputHeight = 1920;
// At 30 frames a second, 60 frames put a keyframe every 2 s.
constexpr std::uint32_t kKeyframeInterval = 60;
constexpr std::uint32_t kVideoKbps = 2500;

// Removes the working directory however the trial ends.
struct WorkDir {
  fs::path path;
  ~WorkDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// None means success. A command that could not be run and one that ended in failure both come back
// as text, so the sweep treats them alike.
std::optional<std::string> run_ffmpeg_once(const ff::Args& args) {
  auto outcome = clients::ffmpeg_run::run_command(
      platform::process_group::command(config::assets::tool_path("ffmpeg").string(), args));
  if (!outcome) return error::display(outcome.error());
  if (outcome->success) return std::nullopt;
  return outcome->error_text;
}

}  // namespace

// Both inputs are generated by ffmpeg's lavfi device, a test picture and a 440 Hz tone, so no
// media file is needed. The clip is made with libx264 whichever encoder is to be measured.
std::vector<std::string> fixture_args(const fs::path& fixture) {
  return {"-y",
          "-f",
          "lavfi",
          "-i",
          fmt::format("testsrc2=size={}x{}:rate={}:duration={}", kSourceWidth, kSourceHeight, kSourceRate, kClipSeconds),
          "-f",
          "lavfi",
          "-i",
          fmt::format("sine=frequency=440:duration={}", kClipSeconds),
          "-c:v",
          "libx264",
          "-preset",
          "veryfast",
          "-pix_fmt",
          "yuv420p",
          "-c:a",
          "aac",
          fixture.string()};
}

// Two different keys with easing and a colour effect give the filter graph real work, so that the
// trial times more than a bare encode.
domain::plan::RenderPlan synthetic_plan() {
  domain::plan::PlanWindow window;
  window.frame = {0, 0, 1, 1};
  window.src = {0.5, 0.5, 1.0, std::nullopt};
  window.keys = std::vector<domain::plan::PlanKey>{{0, {0.35, 0.5, 1.4, std::nullopt}, domain::plan::Ease::None},
                                           {6000, {0.65, 0.5, 1.4, std::nullopt}, domain::plan::Ease::EaseInOut}};
  domain::plan::RenderPlan plan;
  plan.ratio = "9:16";
  plan.segments.push_back({0, 5800, {window}});
  plan.color_fx.push_back({0, 6000, "vivid"});
  return plan;
}

// The paths set here are only a template: encode_trials_scope gives each copy its own output.
// Without any piece there would be nothing to encode, so an empty plan is an error.
error::Result<ff::RenderGraphInput> trial_graph(const fs::path& source, const fs::path& output, ff::EncoderBackend encoder) {
  const auto plan = synthetic_plan();
  auto layers = render::graph::segment_layers(plan, kSourceWidth, kSourceHeight, kOutputWidth, kOutputHeight, kSourceRate,
                                              {}, {});
  if (layers.pieces.empty()) return error::fail(error::ffmpeg("calibration produced an empty filter plan"));
  ff::RenderGraphInput graph;
  graph.source = source.string();
  graph.output = output.string();
  graph.encoder = encoder;
  for (auto& piece : layers.pieces) graph.segments.push_back({piece.start_s, piece.end_s, std::move(piece.filter), std::nullopt});
  graph.gop = kKeyframeInterval;
  graph.video_kbps = kVideoKbps;
  graph.video_filter = render::color_fx_filter(render::color_spans(plan.color_fx));
  return graph;
}

EncodeRunner product_runner() {
  EncodeRunner runner;
  runner.choose_encoder = [] { return ff::encoder_choice().backend; };
  runner.make_fixture = [](const fs::path& fixture) -> error::Result<void> {
    BROLVEK_TRY(outcome, clients::ffmpeg_run::run_command(
        platform::process_group::command(config::assets::tool_path("ffmpeg").string(), fixture_args(fixture))));
    if (!outcome->success)
      return error::fail(error::ffmpeg(fmt::format("calibration fixture encode failed: {}", outcome->error_text)));
    return {};
  };
  runner.encode = [](const ff::RenderGraphInput& render) -> std::optional<std::string> {
    // The graph goes to its script before ffmpeg starts. If that write fails, its message counts
    // as the failure of this encode and ffmpeg is not run.
    clients::ffmpeg_run::GraphScript script(render);
    if (!script.written()) return error::display(script.written().error());
    return run_ffmpeg_once(ff::render_filter_graph(render));
  };
  runner.cpu_budget = [] { return config::parallel::cpu_budget_threads(); };
  return runner;
}

// Every copy gets its own files, out0.mp4 with out0.graph, out1.mp4 with out1.graph and so on,
// because copies running together would otherwise overwrite each other. The source clip is shared,
// as it is only read.
std::vector<std::optional<std::string>> encode_trials_scope(const ff::RenderGraphInput& render, const fs::path& dir,
                                                            std::uint64_t count, const EncodeRunner& runner) {
  std::vector<ff::RenderGraphInput> renders(count, render);
  for (std::uint64_t i = 0; i < count; ++i) {
    renders[i].output = (dir / fmt::format("out{}.mp4", i)).string();
    renders[i].graph_script = (dir / fmt::format("out{}.graph", i)).string();
  }
  // The last function supplies a failure text, so a copy that ends that way counts as a failed
  // encode.
  return join_trials<std::optional<std::string>>(
      std::move(renders), [&](ff::RenderGraphInput one) { return runner.encode(one); },
      [] { return std::optional<std::string>("encode thread panicked"); });
}

error::Result<TrialResult<domain::calibration::RenderCalibration>> calibrate_render(const StageBudget& budget, const ProgressFn& progress,
                                                               const CancelFn& cancel) {
  return calibrate_render_with(budget, progress, cancel, product_runner());
}

error::Result<TrialResult<domain::calibration::RenderCalibration>> calibrate_render_with(const StageBudget& budget,
                                                                    const ProgressFn& progress,
                                                                    const CancelFn& cancel, const EncodeRunner& runner) {
  progress(0.02, CalibrationPhase::CheckingHardware);
  const auto backend = runner.choose_encoder();
  const std::string encoder(ff::encoder_name(backend));
  const fs::path dir = config::artifacts::root() / kWorkDir;
  std::error_code ec;
  // Clears what an earlier run may have left. An error is ignored here because creating the
  // directory comes next and reports its own.
  fs::remove_all(dir, ec);
  // create_directories also returns false when the directory already exists, so only the error
  // code tells a failure.
  if (!fs::create_directories(dir, ec) && ec) return error::fail(error::io_errno(ec.value()));
  const WorkDir cleanup{dir};
  // Taken before the clip is made, so that time counts against the budget too.
  const auto start = Clock::now();

  progress(0.08, CalibrationPhase::PreparingClip);
  const fs::path fixture = dir / kFixtureFile;
  BROLVEK_TRY_VOID(runner.make_fixture(fixture));
  if (cancel()) return error::fail(cancelled_error());
  BROLVEK_TRY(render, trial_graph(fixture, dir / "out0.mp4", backend));

  TrialResult<domain::calibration::RenderCalibration> out;
  out.section.encoder = encoder;
  const auto candidates = worker_candidates(kCandidates, runner.cpu_budget());
  std::vector<Measurement> measured;
  std::chrono::nanoseconds previous{0};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto c = candidates[i];
    if (cancel()) return error::fail(cancelled_error());
    // Assumes that the next run takes as long as the last one: with a budget of 60 s, 40 s gone
    // and a last run of 25 s, 65 is over 60 and the sweep stops. The first candidate is exempt, so
    // a small budget still yields a measurement.
    if (i > 0 && Clock::now() - start + previous > budget.budget) {
      print_line(fmt::format("calibrate/render: budget spent, stopping the sweep before {}", c));
      break;
    }
    // The sweep covers progress from 0.15 up to 0.95: four candidates report 0.15, 0.35, 0.55 and
    // 0.75.
    progress(0.15 + 0.8 * static_cast<double>(i) / static_cast<double>(candidates.size()),
             CalibrationPhase::TestingExport);
    const auto began = Clock::now();
    const auto outcomes = encode_trials_scope(*render, dir, c, runner);
    const auto elapsed = Clock::now() - began;
    previous = elapsed;
    const auto failed = std::find_if(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.has_value(); });
    if (failed == outcomes.end()) {
      // Seconds of video encoded per second of real time, over all copies together: 4 copies of a
      // 6 s clip in 8 s would give 3.0.
      const double throughput = static_cast<double>(c) * kClipSeconds / elapsed_seconds(elapsed);
      print_line(fmt::format("calibrate/render: {} x{} -> {:.2f}x realtime", encoder, c, throughput));
      out.samples.push_back({"render", encoder, c, throughput});
      measured.emplace_back(c, throughput);
      continue;
    }
    // Asked before the failure is judged, since a cancelled encode can also come back as failed
    // and must not be recorded as a ceiling.
    if (cancel()) return error::fail(cancelled_error());
    // If even a single encode fails, no worker count can help and the calibration fails. A failure
    // at 4 copies instead sets the ceiling to 3 and ends the sweep, and the runs measured before
    // it still count.
    if (c == 1) return error::fail(error::ffmpeg(fmt::format("calibration could not encode at all: {}", **failed)));
    out.section.ceiling = c - 1;
    print_line(fmt::format("calibrate/render: {} x{} failed \u2014 session ceiling at {}", encoder, c, c - 1));
    break;
  }
  // Falls back to one worker when there is no count to pick.
  out.section.workers = pick_worker_count(measured, kTolerance).value_or(1);
  progress(1.0, CalibrationPhase::Done);
  return out;
}

}  // namespace pipeline::calibrate::encode
