// The stages obey the calibration in force: the inference device of the face
// and active-speaker sessions, the active speaker's pool, the local model
// server a detect stage starts, and the shared server of a job.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "calibrate_support.hpp"
#include "clients/llm.hpp"
#include "pipeline/active_speaker/asd.hpp"
#include "pipeline/active_speaker/score.hpp"
#include "pipeline/calibrate/active.hpp"
#include "pipeline/faces/arcface.hpp"
#include "pipeline/model_stage.hpp"
#include "config/parallel.hpp"

namespace {

namespace cal = pipeline::calibrate;
using config::ort::GpuMode;
using config::ort::InferenceProvider;

// Both inference stages are put on the CPU, the opposite of what an empty record leads to, and the
// slot counts differ (3 and 0), so a test can tell from a number which section was used.
domain::calibration::Calibration with_sections() {
  domain::calibration::Calibration r;
  r.faces = domain::calibration::InferenceCalibration{InferenceProvider::Cpu, std::nullopt};
  r.asd = domain::calibration::InferenceCalibration{InferenceProvider::Cpu, 2};
  r.detect = domain::calibration::SlotCalibration{"Qwen3.5-9B-UD-Q4_K_XL.gguf", 3, std::nullopt};
  r.edit = domain::calibration::SlotCalibration{"Qwen3.5-9B-UD-Q4_K_XL.gguf", 0, std::nullopt};
  return r;
}

TEST(StagesObeyTheCalibration, InferenceDevicesFollowTheRecordUnlessASwitchIsSet) {
  // The calibration in force is shared by the whole process, so each test sets the one it needs
  // and does not rely on what another left behind.
  cal::set_active_calibration(domain::calibration::Calibration{});
  EXPECT_EQ(pipeline::faces::session_provider(), GpuMode::Try);
  EXPECT_EQ(pipeline::active_speaker::asd::device_choice(), GpuMode::Try);
  cal::set_active_calibration(with_sections());
  EXPECT_EQ(pipeline::faces::session_provider(), GpuMode::CpuOnly);
  EXPECT_EQ(pipeline::active_speaker::asd::device_choice(), GpuMode::CpuOnly);
  ::setenv("BROLVEK_FACES_FORCE_COREML", "1", 1);
  // The environment switch wins over the record, which still says CPU. It is unset afterwards so
  // that later tests in this process are not affected.
  EXPECT_EQ(pipeline::faces::session_provider(), GpuMode::Chosen);
  ::unsetenv("BROLVEK_FACES_FORCE_COREML");
}

TEST(StagesObeyTheCalibration, ActiveSpeakerPoolIsBoundedByTheCalibratedCount) {
  ::setenv("BROLVEK_CPU_MAX_PERCENT", "100", 1);
  // Read after the percentage is set, because the budget depends on it.
  const auto budget = config::parallel::cpu_budget_threads();
  const auto model = calibrate_test::Assets::get().model("lr_asd.onnx");
  const std::int64_t hour_ms = 3'600'000;
  cal::set_active_calibration(with_sections());
  // The calibrated count is an upper bound, not a demand: with a budget of 8 threads this is 2,
  // and with a single thread it is 1.
  EXPECT_EQ(pipeline::active_speaker::worker_count(model, hour_ms), std::min<std::size_t>(budget, 2));
  ::setenv("BROLVEK_ASD_WORKERS", "5", 1);
  // The variable replaces the calibrated 2.
  EXPECT_EQ(pipeline::active_speaker::worker_count(model, hour_ms), 5u);
  ::unsetenv("BROLVEK_ASD_WORKERS");
  ::unsetenv("BROLVEK_CPU_MAX_PERCENT");
}

// Opens the model as a detect stage does and then looks at the command line the server got. The
// false passed to stage_calibration picks the detect section: its 3 slots show up below, not
// edit's 0.
TEST(StagesObeyTheCalibration, DetectStartsItsServerWithTheCalibratedSlots) {
  const auto& assets = calibrate_test::Assets::get();
  assets.script_with({{"replies", {{{"chat", R"({"summary":"ok"})"}}}}});
  cal::set_active_calibration(with_sections());
  clients::llm::SharedServerSlot slot;  // no shared plan: the stage opens its own server
  const auto& row = clients::llm::lookup_catalog({"local", "qwen3.5-9b"});
  const pipeline::model_stage::ModelRun run{"brolvek-detect-job", clients::llm::local_model_paths(row), &slot,
                                            pipeline::model_stage::stage_calibration(false)};
  auto opened = pipeline::model_stage::open_model(run, 10, 2, "BROLVEK_DETECT_WORKERS", "BROLVEK_DETECT_DISABLE_GPU",
                                                  16384);
  ASSERT_TRUE(opened.has_value()) << error::display(opened.error());
  EXPECT_EQ(opened->concurrency, 3u);
  const auto starts = assets.starts();
  ASSERT_EQ(starts.size(), 1u);
  const auto parallel = std::find(starts[0].begin(), starts[0].end(), "--parallel");
  ASSERT_NE(parallel, starts[0].end());
  // The slot count is the argument after the flag, so the server and the stage's own concurrency
  // both have to say 3.
  EXPECT_EQ(*(parallel + 1), "3");
}

// With editing on, the plan takes the larger of the two counts: 3 and 0 give 3, then 3 and 5 give
// 5. With no sections it falls back to 4. With editing off, edit's 5 no longer counts and detect's
// 3 remains.
TEST(StagesObeyTheCalibration, TheSharedServerTakesTheLargerCalibratedCount) {
  domain::pipeline_config::EditingStyleConfig editing;
  editing.enabled = true;
  auto record = with_sections();
  EXPECT_EQ(clients::llm::shared_server_plan(editing, record.detect, record.edit).slots, 3u);
  record.edit->slots = 5;
  record.detect->model = "another-model.gguf";  // the plan does not compare the file
  EXPECT_EQ(clients::llm::shared_server_plan(editing, record.detect, record.edit).slots, 5u);
  EXPECT_EQ(clients::llm::shared_server_plan(editing, std::nullopt, std::nullopt).slots, 4u);
  editing.enabled = false;
  EXPECT_EQ(clients::llm::shared_server_plan(editing, record.detect, record.edit).slots, 3u);
}

}  // namespace
