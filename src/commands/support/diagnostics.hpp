#pragma once
// The diagnostics report of this installation: the build, processors and CPU
// budget, the chosen H.264 encoder, the inference device, the stored device
// calibration with a readable line per stage, the BROLVEK_ switches that are
// set, whether a cloud API key is stored, the recent errors the user was
// shown, and the models that come with Brolvek (the About section's list). It reads process state, the settings and the environment only and
// never fails: a source that fails gives its neutral value. Every free text in
// it (error texts, switch values) is redacted before it is returned, so the
// report the user sees is the one that would be sent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/support/redact.hpp"
#include "db/db.hpp"
#include "error/recent.hpp"
#include "json/record.hpp"
#include "pipeline/calibrate_report.hpp"

// A recent error as the report carries it: {"at", "shown", "detail"}.
template <>
struct json::record::Describe<error::recent::RecentError> {
  static constexpr auto get() {
    using R = error::recent::RecentError;
    return record<R>("RecentError", field("at", &R::at), field("shown", &R::shown), field("detail", &R::detail),
                     field("message", &R::message));
  }
};

namespace commands::support {

struct DiagnosticsStage {
  std::string stage;
  std::string label;
  std::string backend;
  std::optional<std::uint64_t> workers;
  std::optional<std::string> note;
  std::optional<::pipeline::calibrate::Ceiling> limit;
};

struct DiagnosticsCalibration {
  std::optional<std::string> measured_at;
  std::optional<std::string> error;
  std::string fingerprint;
  std::vector<DiagnosticsStage> stages;
};

struct EnvOverride {
  std::string name;
  std::optional<std::string> value;
};

// A model that comes with Brolvek.
struct BuiltInModel {
  std::string name;
  std::string maker;
  std::string licence;
  std::string task;  // "speech", "pauses", "faces", "persons"
};

struct Diagnostics {
  std::string app_version;
  std::string platform;
  std::string os;
  std::string arch;
  bool debug_build = false;
  std::uint64_t logical_cores = 0;
  std::uint64_t cpu_budget = 0;
  std::string encoder;
  bool hardware_encoder = false;
  bool gpu_scale = false;
  bool tonemap = false;
  std::optional<std::string> inference_device;
  DiagnosticsCalibration calibration;
  std::vector<EnvOverride> env_overrides;
  bool openai_key_set = false;
  std::vector<error::recent::RecentError> recent_errors;
  std::vector<BuiltInModel> built_in_models;
};

// Reported with their values, in this order.
inline constexpr std::string_view REPORTED_ENV_VARS[] = {
    "BROLVEK_TRANSCRIBE_DISABLE_GPU", "BROLVEK_FACES_DISABLE_GPU",   "BROLVEK_ASD_DISABLE_GPU",
    "BROLVEK_DETECT_DISABLE_GPU",     "BROLVEK_EDIT_DISABLE_GPU",    "BROLVEK_SCORE_DISABLE_GPU",
    "BROLVEK_ENCODE_DISABLE_GPU",     "BROLVEK_FACES_FORCE_COREML",  "BROLVEK_ASD_FORCE_COREML",
    "BROLVEK_CPU_MAX_PERCENT",        "BROLVEK_FACES_WORKERS",       "BROLVEK_ASD_WORKERS",
    "BROLVEK_DIARIZE_WORKERS",        "BROLVEK_DIARIZE_THRESHOLD",   "BROLVEK_SHOTS_THRESHOLD",
    "BROLVEK_EDIT_WORKERS",           "BROLVEK_DETECT_WORKERS",      "BROLVEK_RENDER_WORKERS",
    "BROLVEK_LLM_DISABLE_KV_QUANT",   "BROLVEK_CUT_SNAP_MS",         "BROLVEK_MUSIC_BED_DB",
};
// Reported by name only: their values never enter the report.
inline constexpr std::string_view NAME_ONLY_ENV_VARS[] = {"BROLVEK_ASSET_BASE_URL", "BROLVEK_ORT_PROFILE"};

// "Face detection", "Active speaker", ...; empty for an unknown stage id.
std::string_view stage_label(std::string_view stage);
// Each report with its label and its limit sentence, in the same order.
std::vector<DiagnosticsStage> collect_limit_lines(std::vector<::pipeline::calibrate::StageReport> reports);
DiagnosticsStage calibration_limit_lines(::pipeline::calibrate::StageReport report);
// The switches of both tables that are set, with valid UTF-8 values.
std::vector<EnvOverride> env_overrides();

// The models that come with Brolvek, as the interface's list names them.
const std::vector<BuiltInModel>& built_in_models();

// The report, its free texts passed through `redactor`.
Diagnostics support_diagnostics(db::Db& db, const Redactor& redactor);
Diagnostics support_diagnostics(db::Db& db);

constexpr auto describe_json(const DiagnosticsStage*) {
  using namespace json::record;
  return record<DiagnosticsStage>("DiagnosticsStage", field("stage", &DiagnosticsStage::stage),
                                  field("label", &DiagnosticsStage::label), field("backend", &DiagnosticsStage::backend),
                                  field("workers", &DiagnosticsStage::workers), field("note", &DiagnosticsStage::note),
                                  field("limit", &DiagnosticsStage::limit));
}
constexpr auto describe_json(const DiagnosticsCalibration*) {
  using namespace json::record;
  return record<DiagnosticsCalibration>(
      "DiagnosticsCalibration", field("measured_at", &DiagnosticsCalibration::measured_at),
      field("error", &DiagnosticsCalibration::error), field("fingerprint", &DiagnosticsCalibration::fingerprint),
      field("stages", &DiagnosticsCalibration::stages));
}
constexpr auto describe_json(const EnvOverride*) {
  using namespace json::record;
  return record<EnvOverride>("EnvOverride", field("name", &EnvOverride::name), field("value", &EnvOverride::value));
}
constexpr auto describe_json(const BuiltInModel*) {
  using namespace json::record;
  return record<BuiltInModel>("BuiltInModel", field("name", &BuiltInModel::name), field("maker", &BuiltInModel::maker),
                              field("licence", &BuiltInModel::licence), field("task", &BuiltInModel::task));
}
constexpr auto describe_json(const Diagnostics*) {
  using namespace json::record;
  using D = Diagnostics;
  return record<D>("Diagnostics", field("app_version", &D::app_version), field("platform", &D::platform),
                   field("os", &D::os), field("arch", &D::arch), field("debug_build", &D::debug_build),
                   field("logical_cores", &D::logical_cores), field("cpu_budget", &D::cpu_budget),
                   field("encoder", &D::encoder), field("hardware_encoder", &D::hardware_encoder),
                   field("gpu_scale", &D::gpu_scale), field("tonemap", &D::tonemap),
                   field("inference_device", &D::inference_device), field("calibration", &D::calibration),
                   field("env_overrides", &D::env_overrides), field("openai_key_set", &D::openai_key_set),
                   field("recent_errors", &D::recent_errors), field("built_in_models", &D::built_in_models));
}

}  // namespace commands::support

