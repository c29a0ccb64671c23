// The calibration in force: the start-up restore (what it installs, what it
// leaves alone, what it logs), the readers the stages call, the device rule
// of the inference stages, and the status the interface is given.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "i18n/i18n.hpp"
#include "pipeline/calibrate/active.hpp"
#include "pipeline/calibrate/status.hpp"
#include "pipeline/calibrate_report.hpp"
#include "store/app_setting.hpp"
#include "support/temp_db.hpp"

namespace {

namespace cal = pipeline::calibrate;
using config::ort::GpuMode;
using config::ort::InferenceProvider;

// A record in force before each case, so that "nothing installed" shows.
domain::calibration::Calibration marker() {
  domain::calibration::Calibration r;
  r.fingerprint = "marker";
  // No other record here has 99 workers (full_record has 4), so reading 99 back proves that the
  // marker is still in force.
  r.faces = domain::calibration::InferenceCalibration{InferenceProvider::Gpu, 99};
  return r;
}

domain::calibration::Calibration full_record() {
  domain::calibration::Calibration r;
  // The fingerprint is computed when this function is called, so the record matches only while the
  // settings that go into it stay the same.
  r.fingerprint = cal::calibration_fingerprint();
  r.measured_at = "1700000000";
  r.faces = domain::calibration::InferenceCalibration{InferenceProvider::Gpu, 4};
  r.asd = domain::calibration::InferenceCalibration{InferenceProvider::Cpu, std::nullopt};
  r.render = domain::calibration::RenderCalibration{"h264_nvenc", 2, std::nullopt};
  r.detect = domain::calibration::SlotCalibration{"Qwen3.5-9B-UD-Q4_K_XL.gguf", 2, std::nullopt};
  r.edit = domain::calibration::SlotCalibration{"Qwen3.5-9B-UD-Q4_K_XL.gguf", 4, 5};
  r.samples = {{"faces", "cpu", 1, 12.5}};
  return r;
}

// The calibration in force is held outside the database, so a restore in one test could show
// through in the next; SetUp therefore installs the marker again each time. The environment
// variable feeds the fingerprint and is cleared too, because a value inherited from the shell
// would change which fingerprint counts as current.
class Restore : public test_support::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ::unsetenv("BROLVEK_LLM_DISABLE_KV_QUANT");
    cal::set_active_calibration(marker());
  }
  void TearDown() override { ::unsetenv("BROLVEK_LLM_DISABLE_KV_QUANT"); }

  // Takes raw text, so a test can choose the schema version and fields freely. A failed
  // ASSERT_TRUE returns from this helper only; the calling test goes on.
  void store_text(const std::string& text) {
    ASSERT_TRUE(store::app_setting::set(db(), store::app_setting::kDeviceCalibration, text).has_value());
  }
  // Returns the logged lines in the order they were reported. Each is copied into a string because
  // a string_view does not own its characters.
  std::vector<std::string> restore() {
    std::vector<std::string> lines;
    cal::restore_stored(db(), [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
  }
  static bool marker_kept() {
    auto faces = cal::faces_calibration();
    return faces && faces->workers == 99u;
  }
};

// The same line is expected for an older schema, for another machine and for a changed cache flag.
constexpr const char* kForeign = "calibration: stored record is for a different machine or build \u2014 ignoring";

TEST_F(Restore, UsableRecordIsInstalledWithOneLinePerStage) {
  auto record = full_record();
  // Without a worker count the gpu line has to read "auto workers"; full_record alone leaves the
  // count out just for asd, on the cpu.
  record.faces->workers.reset();
  ASSERT_TRUE(store::app_setting::set_device_calibration(db(), record).has_value());
  EXPECT_EQ(restore(), (std::vector<std::string>{
                           "calibration: restored \u2014 faces on gpu (auto workers)",
                           "calibration: restored \u2014 asd on cpu (auto workers)",
                           "calibration: restored \u2014 render on h264_nvenc (2 workers)",
                           "calibration: restored \u2014 detect on llm (2 workers)",
                           "calibration: restored \u2014 edit on llm (4 workers)",
                       }));
  EXPECT_EQ(cal::faces_calibration(), record.faces);
  EXPECT_EQ(cal::asd_calibration(), record.asd);
  EXPECT_EQ(cal::render_calibration(), record.render);
  EXPECT_EQ(cal::detect_calibration(), record.detect);
  // Whole sections are compared, so this also covers what the log lines omit, such as the model
  // file and the final 5 of the edit section.
  EXPECT_EQ(cal::edit_calibration(), record.edit);
}

TEST_F(Restore, RecordsThatDoNotCountAreLeftAloneTable) {
  // The older-schema and unreadable records carry the current fingerprint, so the version 2 or the
  // provider "npu" alone decides their outcome. A foreign record is logged, while an unreadable
  // one passes without a line through this callback.
  const std::string fingerprint = cal::calibration_fingerprint();
  struct Case {
    const char* what;
    std::optional<std::string> stored;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, {}},
      {"older schema", R"({"schema_version":2,"fingerprint":")" + fingerprint + R"(","measured_at":"1"})", {kForeign}},
      {"another machine", R"({"schema_version":3,"fingerprint":"v3|m1|release|linux|x86_64|999c","measured_at":"1"})",
       {kForeign}},
      {"unreadable", R"({"schema_version":3,"fingerprint":")" + fingerprint + R"(","measured_at":"1","faces":{"provider":"npu"}})",
       {}},
  };
  for (const auto& c : cases) {
    (void)store::app_setting::remove(db(), store::app_setting::kDeviceCalibration);
    // The setting was removed just above, so a case without text runs with nothing stored and not
    // with the record of the case before.
    if (c.stored) store_text(*c.stored);
    EXPECT_EQ(restore(), c.lines) << c.what;
    // The marker is installed once, in SetUp, and not per case, so a record wrongly installed by
    // one case would make the later ones fail here too.
    EXPECT_TRUE(marker_kept()) << c.what;
    // The stored text stays for a later run to overwrite.
    EXPECT_EQ(store::app_setting::get(db(), store::app_setting::kDeviceCalibration).value(), c.stored) << c.what;
  }
}

TEST_F(Restore, MinimalMatchingRecordIsInstalledWithoutLines) {
  // The record has no stage sections and one unknown key, which must not make it unreadable.
  store_text(R"({"schema_version":3,"fingerprint":")" + cal::calibration_fingerprint() +
             R"(","measured_at":"1","future_key":[1,2]})");
  EXPECT_TRUE(restore().empty());
  // The marker had a faces section. Finding none now shows that the record replaced the old
  // calibration as a whole and was not merged into it, even though no line was logged.
  EXPECT_FALSE(cal::faces_calibration().has_value());
  EXPECT_FALSE(cal::render_calibration().has_value());
}

TEST_F(Restore, SwitchingTheKvCacheFlagMakesTheStoredRecordForeign) {
  // The record has to be stored before the flag is set: it then carries the kvq8 fingerprint,
  // while the restore below computes one with kvf16 and finds no match.
  ASSERT_TRUE(store::app_setting::set_device_calibration(db(), full_record()).has_value());
  EXPECT_NE(cal::calibration_fingerprint().find("|kvq8|"), std::string::npos);
  ::setenv("BROLVEK_LLM_DISABLE_KV_QUANT", "1", 1);
  EXPECT_NE(cal::calibration_fingerprint().find("|kvf16|"), std::string::npos);
  EXPECT_EQ(restore(), std::vector<std::string>{kForeign});
  EXPECT_TRUE(marker_kept());
}

TEST(StageGpuMode, SwitchesWinOverTheCalibratedDeviceTable) {
  const std::optional<domain::calibration::InferenceCalibration> none;
  const std::optional<domain::calibration::InferenceCalibration> cpu = domain::calibration::InferenceCalibration{InferenceProvider::Cpu, std::nullopt};
  const std::optional<domain::calibration::InferenceCalibration> gpu = domain::calibration::InferenceCalibration{InferenceProvider::Gpu, 3};
  struct Case {
    std::optional<domain::calibration::InferenceCalibration> section;
    bool disable;
    bool force;
    GpuMode expected;
  };
  // The table fixes the precedence: the disable switch beats the force switch, which beats the
  // calibrated device, and with none of them the mode is Try. A calibrated cpu with force gives
  // Chosen, but with both switches set the result is CpuOnly.
  const Case cases[] = {
      {none, false, false, GpuMode::Try},     {cpu, false, false, GpuMode::CpuOnly},
      {gpu, false, false, GpuMode::Chosen},   {gpu, true, false, GpuMode::CpuOnly},
      {cpu, false, true, GpuMode::Chosen},    {none, true, true, GpuMode::CpuOnly},
  };
  for (const auto& c : cases) {
    // The switch names are passed in as arguments, so the test uses names of its own and leaves
    // the real stage switches alone. Both are unset after each case, or they would leak into the
    // next row.
    if (c.disable) ::setenv("BROLVEK_TEST_DISABLE_GPU", "yes", 1);
    if (c.force) ::setenv("BROLVEK_TEST_FORCE_COREML", "1", 1);
    EXPECT_EQ(cal::stage_gpu_mode(c.section, "BROLVEK_TEST_DISABLE_GPU", "BROLVEK_TEST_FORCE_COREML"), c.expected);
    ::unsetenv("BROLVEK_TEST_DISABLE_GPU");
    ::unsetenv("BROLVEK_TEST_FORCE_COREML");
  }
}

TEST(SummaryText, OnePartPerCalibratedStage) {
  // A stage without a worker count, here asd, gets no "x" part. The LLM stages show "llm" in place
  // of the model file, and the samples do not appear.
  EXPECT_EQ(cal::summary_text(full_record()),
            "faces on gpu x4, asd on cpu, render on h264_nvenc x2, detect on llm x2, edit on llm x4");
  EXPECT_EQ(cal::summary_text(domain::calibration::Calibration{}), "no stage could be measured");
}

TEST(CalibrationStatus, WhetherARunIsOfferedTable) {
  const domain::calibration::CalibrationError interrupted = domain::calibration::Interrupted{};
  const domain::calibration::CalibrationError failed = error::StoredRepr{std::string("the encoder crashed")};
  struct Case {
    const char* what;
    std::optional<domain::calibration::CalibrationError> failure;
    std::uint32_t attempts;
    bool needed;
  };
  // A run is offered when the record holds an error and fewer than two attempts. The count matters
  // only together with an error: 7 attempts that ended in success need nothing, while a failure
  // with 0 or 1 attempts does and one with 2 does not.
  const Case cases[] = {
      {"success", std::nullopt, 1, false},      {"success after many", std::nullopt, 7, false},
      {"first interruption", interrupted, 1, true}, {"second interruption", interrupted, 2, false},
      {"failure, no count", failed, 0, true},   {"second failure", failed, 2, false},
  };
  for (const auto& c : cases) {
    auto record = full_record();
    record.error = c.failure;
    record.attempts = c.attempts;
    const auto status = cal::status_of(record);
    EXPECT_EQ(status.needed, c.needed) << c.what;
    EXPECT_EQ(status.measured_at, "1700000000") << c.what;
    // An error does not hide the measurements: full_record has all five sections, and they are
    // listed in the failed cases too.
    EXPECT_EQ(status.stages.size(), 5u) << c.what;
    EXPECT_EQ(status.error.has_value(), c.failure.has_value()) << c.what;
  }
  const auto nothing = cal::status_of(std::nullopt);
  EXPECT_TRUE(nothing.needed);
  EXPECT_FALSE(nothing.measured_at || nothing.error);
  EXPECT_TRUE(nothing.stages.empty());
}

class StatusCommand : public test_support::DbTest {};

TEST_F(StatusCommand, ReadsTheStoredRecordAsThePageSeesIt) {
  // The error message below is compared as English text, so the locale must be set before the
  // status is read.
  i18n::set_current_locale(i18n::Locale::En);
  // Reads the database again on each call, so each comparison sees the record stored just before
  // it.
  auto json_of = [&] { return cal::to_json(cal::calibration_status(db()).value()).value().dump(); };
  EXPECT_EQ(json_of(), R"({"needed":true,"measured_at":null,"stages":[],"error":null})");

  domain::calibration::Calibration placeholder;
  placeholder.fingerprint = cal::calibration_fingerprint();
  placeholder.measured_at = "1700000001";
  // An interrupted first attempt with no sections: the status keeps its time, lists no stages, and
  // still offers a run because the count is 1.
  placeholder.error = domain::calibration::Interrupted{};
  placeholder.attempts = 1;
  ASSERT_TRUE(store::app_setting::set_device_calibration(db(), placeholder).has_value());
  EXPECT_EQ(json_of(), R"({"needed":true,"measured_at":"1700000001","stages":[],"error":{"message":")"
                       "The last performance check stopped before it finished, so Brolvek is using its standard "
                       R"(settings.","support":false}})");

  domain::calibration::Calibration done;
  done.fingerprint = cal::calibration_fingerprint();
  done.measured_at = "1700000002";
  done.faces = domain::calibration::InferenceCalibration{InferenceProvider::Cpu, std::nullopt};
  // The third value becomes the limit in the JSON, {"kind":"encoder","max":3}. Detect has none and
  // gets null. Stages without a section, asd and edit, are left out of the list altogether.
  done.render = domain::calibration::RenderCalibration{"libx264", 3, 3};
  done.detect = domain::calibration::SlotCalibration{"Qwen3.5-9B-UD-Q4_K_XL.gguf", 2, std::nullopt};
  done.attempts = 2;
  ASSERT_TRUE(store::app_setting::set_device_calibration(db(), done).has_value());
  EXPECT_EQ(json_of(), R"({"needed":false,"measured_at":"1700000002","stages":[)"
                       R"({"stage":"faces","backend":"cpu","workers":null,"limit":null},)"
                       R"({"stage":"render","backend":"libx264","workers":3,"limit":{"kind":"encoder","max":3}},)"
                       R"({"stage":"detect","backend":"llm","workers":2,"limit":null}],"error":null})");

  // Only the fingerprint changes. The record is still stored, with its time and stages, but the
  // status must equal the one for an empty database, with measured_at null and a run offered.
  done.fingerprint = "v3|m1|release|linux|x86_64|999c|960px|kvq8|YuNet-2023mar-dynamic|ArcFace-w600k_mbf|LR-ASD";
  ASSERT_TRUE(store::app_setting::set_device_calibration(db(), done).has_value());
  EXPECT_EQ(json_of(), R"({"needed":true,"measured_at":null,"stages":[],"error":null})");
}

}  // namespace
