/*
 * Checks the diagnostics report: its JSON text, the order of its keys, and what must be left out
 * or redacted. Each test puts state where the report looks for it, in environment variables, the
 * settings database or the list of recent errors, then builds the report from the test database.
 * The environment and the recent errors belong to the whole process, so they are cleared around
 * each test to keep one from showing up in another's report.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "commands/support/diagnostics.hpp"
#include "config/assets.hpp"
#include "error/recent.hpp"
#include "store/app_setting.hpp"
#include "support/temp_db.hpp"

namespace {

using commands::support::Diagnostics;

class SupportDiagnostics : public test_support::DbTest {
 protected:
  void SetUp() override {
    // Overriding SetUp replaces the base version, so it has to be called explicitly.
    DbTest::SetUp();
    // The report looks for ffmpeg in the assets tree first.
    config::assets::set_root(dir.path() / "assets");
    // Variables set on the developer's machine would otherwise appear among the overrides. The
    // name is copied into a std::string because `unsetenv` needs a terminated C string.
    for (const auto name : commands::support::REPORTED_ENV_VARS) ::unsetenv(std::string(name).c_str());
    for (const auto name : commands::support::NAME_ONLY_ENV_VARS) ::unsetenv(std::string(name).c_str());
    ::unsetenv("BROLVEK_OPENAI_API_KEY");
    error::recent::clear();
  }
  void TearDown() override {
    // The three switches that a test below sets; a new one set there belongs in this list too.
    for (const char* name : {"BROLVEK_RENDER_WORKERS", "BROLVEK_CUT_SNAP_MS", "BROLVEK_ASSET_BASE_URL"}) ::unsetenv(name);
    error::recent::clear();
  }

  // Goes through the app's own writer and is then parsed again. After a failed write, the fallback
  // `null` keeps the parser from throwing. Parsing loses the order of the keys, so a test of that
  // order has to use the text itself.
  nlohmann::json report() {
    auto text = json::record::write(commands::support::support_diagnostics(db()));
    EXPECT_TRUE(text.has_value());
    return nlohmann::json::parse(text.value_or("null"));
  }
};

}  // namespace

TEST_F(SupportDiagnostics, AFreshInstallationReportsItsBuildAndNothingElse) {
  const auto text = *json::record::write(commands::support::support_diagnostics(db()));
  const auto fingerprint = pipeline::calibrate::calibration_fingerprint();
  // Keys in their order, the calibration of a machine without a record.
  EXPECT_TRUE(text.starts_with(R"({"app_version":"0.2.6","platform":"linux-x86_64","os":"linux","arch":"x86_64",)"
                               R"("debug_build":false,"logical_cores":)"))
      << text;
  // Without a stored record the time and the error are null, but the fingerprint is still that of
  // the running machine.
  EXPECT_NE(text.find(R"("calibration":{"measured_at":null,"error":null,"fingerprint":")" + fingerprint +
                      R"(","stages":[]},"env_overrides":[],"openai_key_set":false,"recent_errors":[],"built_in_models":[)"),
            std::string::npos)
      << text;
  const auto value = nlohmann::json::parse(text);
  EXPECT_EQ(value["logical_cores"], std::thread::hardware_concurrency());
  EXPECT_GE(value["cpu_budget"].get<int>(), 1);
  // libx264 encodes in software, so any other encoder counts as hardware.
  EXPECT_EQ(value["hardware_encoder"], value["encoder"] != "libx264");
  // The models that come with Brolvek, each with its maker and licence, as the About section names them.
  std::vector<std::string> models;
  for (const auto& model : value["built_in_models"]) {
    EXPECT_FALSE(model["licence"].get<std::string>().empty()) << model;
    EXPECT_FALSE(model["maker"].get<std::string>().empty()) << model;
    models.push_back(model["name"].get<std::string>() + " " + model["licence"].get<std::string>());
  }
  EXPECT_EQ(models, (std::vector<std::string>{"Whisper tiny.en MIT", "Silero VAD v5 MIT", "BlazeFace Apache-2.0",
                                               "FaceRecognitionNet MIT"}));
  // Holds only for a release build on 64-bit x86 Linux. The core count is part of the fingerprint:
  // with 8 cores this stretch reads `x86_64|8c|960px`.
  EXPECT_TRUE(fingerprint.starts_with("v3|m1|release|linux|x86_64|" + std::to_string(std::thread::hardware_concurrency()) +
                                      "c|960px|kvq8|YuNet-2023mar-dynamic|ArcFace-w600k_mbf|LR-ASD"))
      << fingerprint;
}

TEST_F(SupportDiagnostics, TheStoredCalibrationIsListedStageByStageWithItsLimits) {
  domain::calibration::Calibration record;
  // Differs from the running machine on purpose: the stages are listed all the same, while the
  // report gives the current fingerprint and not this one.
  record.fingerprint = "another machine";
  record.measured_at = "1765900000";
  record.faces = domain::calibration::InferenceCalibration{domain::calibration::InferenceProvider::Gpu, std::nullopt};
  // The worker count comes before the limit: here 3 workers and an encoder limit of 2, and for
  // `detect` 2 workers and a memory limit of 3. Without a limit, as for `edit`, both `limit` and
  // `note` are null.
  record.render = domain::calibration::RenderCalibration{"libx264", 3, 2};
  record.detect = domain::calibration::SlotCalibration{"m", 2, 3};
  record.edit = domain::calibration::SlotCalibration{"m", 4, std::nullopt};
  record.error = domain::calibration::CalibrationError{domain::calibration::Interrupted{}};
  ASSERT_TRUE(store::app_setting::set_device_calibration(db(), record).has_value());

  const auto calibration = report()["calibration"];
  EXPECT_EQ(calibration["measured_at"], "1765900000");
  EXPECT_EQ(calibration["error"], "interrupted");
  EXPECT_EQ(calibration["fingerprint"], pipeline::calibrate::calibration_fingerprint());
  EXPECT_EQ(calibration["stages"].dump(),
            R"([{"backend":"gpu","label":"Face detection","limit":null,"note":null,"stage":"faces","workers":null},)"
            R"({"backend":"libx264","label":"Video export","limit":{"kind":"encoder","max":2},)"
            R"("note":"your encoder allows at most 2 at once","stage":"render","workers":3},)"
            R"({"backend":"llm","label":"Finding moments","limit":{"kind":"memory","max":3},)"
            R"("note":"your memory allows at most 3 at once","stage":"detect","workers":2},)"
            R"({"backend":"llm","label":"Editing clips","limit":null,"note":null,"stage":"edit","workers":4}])");

  // Free text may hold a path, so a stored error is redacted on its way into the report.
  record.error = domain::calibration::CalibrationError{error::StoredRepr{std::string("trial failed in /home/u/x.mp4")}};
  ASSERT_TRUE(store::app_setting::set_device_calibration(db(), record).has_value());
  EXPECT_EQ(report()["calibration"]["error"], "trial failed in <path>");
}

TEST_F(SupportDiagnostics, SwitchesAreReportedAsSetAndNameOnlyOnesWithoutValues) {
  ::setenv("BROLVEK_RENDER_WORKERS", " 4 ", 1);
  ::setenv("BROLVEK_CUT_SNAP_MS", "", 1);
  ::setenv("BROLVEK_ASSET_BASE_URL", "https://assets.example.com/private", 1);
  // Values appear as set, with their blanks, and an empty one still counts as set. For a name-only
  // switch the value is null, so the address stays out of the report.
  EXPECT_EQ(report()["env_overrides"].dump(),
            R"([{"name":"BROLVEK_RENDER_WORKERS","value":" 4 "},{"name":"BROLVEK_CUT_SNAP_MS","value":""},)"
            R"({"name":"BROLVEK_ASSET_BASE_URL","value":null}])");
  // Stage names match exactly; an unknown one gives an empty label, not a failure.
  EXPECT_EQ(commands::support::stage_label("Faces"), "");
}

TEST_F(SupportDiagnostics, RecentErrorsAndTheKeyLeaveNoSecretBehind) {
  ASSERT_TRUE(store::app_setting::set_openai_api_key(db(), "sk-stored-key-998877").has_value());
  // The stored key is repeated inside the error detail, so reporting only a flag for the key is
  // not enough; the error text needs redacting too.
  error::recent::record("Brolvek couldn't read the file.",
                        "open /home/someone/talk.mp4: key sk-stored-key-998877 and token=abc123def rejected");
  const auto value = report();
  EXPECT_TRUE(value["openai_key_set"].get<bool>());
  const auto recent = value["recent_errors"].dump();
  // The user name is searched for on its own, so cutting off only the start of the path would
  // still fail.
  for (const char* secret : {"/home", "someone", "sk-stored-key-998877", "abc123def"}) {
    EXPECT_EQ(recent.find(secret), std::string::npos) << secret << " in " << recent;
  }
  // The harmless words must survive; otherwise an empty list would pass the loop above.
  EXPECT_NE(recent.find("couldn't read the file"), std::string::npos) << recent;
}
