#pragma once
// The encoder trial: how many clips the render stage should encode at once
// with the process's H.264 encoder. It makes a 6-s synthetic source clip,
// then renders a vertical clip of it with the real render code once, then two,
// three and four at the same time while its budget lasts. The first parallel
// count that fails marks the encoder's session ceiling and ends the sweep; the
// pick is the smallest count within 10% of the best speed.
//
// Everything happens in ".calibrate" below the artifacts root, which exists
// only while the trial runs: it is removed on every way out.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clients/ffmpeg_render.hpp"
#include "error/error.hpp"
#include "domain/calibration.hpp"
#include "pipeline/calibrate/trial.hpp"
#include "domain/plan.hpp"

namespace pipeline::calibrate::encode {

inline constexpr std::uint64_t kCandidates[] = {1, 2, 3, 4};
inline constexpr double kTolerance = 0.1;
inline constexpr double kClipSeconds = 6;  // the source clip's length
inline constexpr std::string_view kWorkDir = ".calibrate";
inline constexpr std::string_view kFixtureFile = "fixture.mp4";

// What the trial runs; the product's runs ffmpeg, tests put their own in.
struct EncodeRunner {
  std::function<clients::ffmpeg::EncoderBackend()> choose_encoder;  // may take a while the first time
  std::function<error::Result<void>(const std::filesystem::path& fixture)> make_fixture;
  // One render: none on success, else the failure's text.
  std::function<std::optional<std::string>(const clients::ffmpeg::RenderGraphInput& render)> encode;
  std::function<std::size_t()> cpu_budget;
};

// The product runner: the encoder chosen for this process, ffmpeg of the tool path.
EncodeRunner product_runner();

error::Result<TrialResult<domain::calibration::RenderCalibration>> calibrate_render(const StageBudget& budget, const ProgressFn& progress,
                                                               const CancelFn& cancel);
error::Result<TrialResult<domain::calibration::RenderCalibration>> calibrate_render_with(const StageBudget& budget,
                                                                    const ProgressFn& progress,
                                                                    const CancelFn& cancel, const EncodeRunner& runner);

// The source clip's command line after the program name.
std::vector<std::string> fixture_args(const std::filesystem::path& fixture);

// The synthetic plan: one 5.8-s segment whose single window pans at 1.4×
// zoom from left of the centre to right of it, with the "vivid" look.
domain::plan::RenderPlan synthetic_plan();

// The render of the synthetic plan from `source` into `output`; Ffmpeg
// "calibration produced an empty filter plan" when the plan gives no layers.
error::Result<clients::ffmpeg::RenderGraphInput> trial_graph(const std::filesystem::path& source,
                                                             const std::filesystem::path& output,
                                                             clients::ffmpeg::EncoderBackend encoder);

// `count` renders of `render` at once ("out0.mp4" …) in `dir`; one outcome per render in
// order, none for success. A render thread that throws fails its render.
std::vector<std::optional<std::string>> encode_trials_scope(const clients::ffmpeg::RenderGraphInput& render,
                                                            const std::filesystem::path& dir, std::uint64_t count,
                                                            const EncodeRunner& runner);

}  // namespace pipeline::calibrate::encode
