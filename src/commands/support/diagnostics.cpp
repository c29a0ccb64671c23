#include "commands/support/diagnostics.hpp"

#include <cstdlib>
#include <variant>

#include "clients/ffmpeg_encoders.hpp"
#include "config/ort.hpp"
#include "error/text.hpp"
#include "app/context.hpp"
#include "config/parallel.hpp"
#include "store/app_setting.hpp"

namespace commands::support {

namespace detail {
extern const std::string_view built_in_models_json;  // generated from the interface's list
}

namespace {

using ::pipeline::calibrate::CeilingKind;

struct StageLabel {
  std::string_view stage;
  std::string_view label;
};
// English in every interface language: the report is read by the maker.
constexpr StageLabel kStageLabels[] = {
    {"faces", "Face detection"}, {"asd", "Active speaker"}, {"render", "Video export"},
    {"detect", "Finding moments"}, {"edit", "Editing clips"},
};

bool valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto cp = error::text::decode(text, pos);
    if (!cp.valid) return false;
    pos += cp.size;
  }
  return true;
}

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> calibration_error_text(const ::domain::calibration::CalibrationError& failure) {
  if (std::holds_alternative<::domain::calibration::Interrupted>(failure)) return "interrupted";
  return error::english_text(std::get<error::StoredRepr>(failure));
}

DiagnosticsCalibration stored_calibration(db::Db& db) {
  DiagnosticsCalibration out;
  // A failed or unreadable read counts as no record.
  auto stored = store::app_setting::device_calibration(db);
  if (stored && *stored) {
    const auto& record = **stored;
    out.measured_at = record.measured_at;
    if (record.error) out.error = calibration_error_text(*record.error);
    out.stages = collect_limit_lines(::pipeline::calibrate::stage_reports(record));
  }
  out.fingerprint = ::pipeline::calibrate::calibration_fingerprint();
  return out;
}

std::optional<std::string> inference_device() {
  const auto fell_back = config::ort::gpu_fell_back();
  if (!fell_back) return std::nullopt;
  return *fell_back ? "cpu" : "gpu";
}

bool openai_key_set(db::Db& db) {
  auto key = store::app_setting::openai_api_key(db);
  return key && key->has_value();
}

void redact_texts(Diagnostics& report, const Redactor& redactor) {
  if (report.calibration.error) report.calibration.error = redactor.apply(*report.calibration.error);
  for (auto& item : report.env_overrides) {
    if (item.value) item.value = redactor.apply(*item.value);
  }
  for (auto& entry : report.recent_errors) {
    entry.shown = redactor.apply(entry.shown);
    entry.detail = redactor.apply(entry.detail);
    entry.message = redactor.apply(entry.message);
  }
}

}  // namespace

std::string_view stage_label(std::string_view stage) {
  for (const auto& row : kStageLabels) {
    if (row.stage == stage) return row.label;
  }
  return {};
}

DiagnosticsStage calibration_limit_lines(::pipeline::calibrate::StageReport report) {
  DiagnosticsStage out;
  out.label = std::string(stage_label(report.stage));
  out.stage = std::move(report.stage);
  out.backend = std::move(report.backend);
  out.workers = report.workers;
  if (report.limit) {
    const std::string_view what = report.limit->kind == CeilingKind::Memory ? "memory" : "encoder";
    out.note = "your " + std::string(what) + " allows at most " + std::to_string(report.limit->max) + " at once";
  }
  out.limit = report.limit;
  return out;
}

std::vector<DiagnosticsStage> collect_limit_lines(std::vector<::pipeline::calibrate::StageReport> reports) {
  std::vector<DiagnosticsStage> out;
  out.reserve(reports.size());
  for (auto& report : reports) out.push_back(calibration_limit_lines(std::move(report)));
  return out;
}

std::vector<EnvOverride> env_overrides() {
  std::vector<EnvOverride> out;
  for (const auto name : REPORTED_ENV_VARS) {
    if (auto value = env_value(name)) out.push_back({std::string(name), std::move(value)});
  }
  for (const auto name : NAME_ONLY_ENV_VARS) {
    if (env_value(name)) out.push_back({std::string(name), std::nullopt});
  }
  return out;
}

const std::vector<BuiltInModel>& built_in_models() {
  // The list is checked by its test; a broken one reports no models rather than failing the report.
  static const std::vector<BuiltInModel> models =
      json::record::read<std::vector<BuiltInModel>>(detail::built_in_models_json).value_or(std::vector<BuiltInModel>{});
  return models;
}

Diagnostics support_diagnostics(db::Db& db, const Redactor& redactor) {
  // First, as it may wait for the one-time encoder detection.
  const auto encoder = clients::ffmpeg::encoder_choice();
  Diagnostics report;
  report.calibration = stored_calibration(db);
  report.app_version = std::string(app::kVersion);
  report.platform = std::string(app::kPlatform);
  report.os = "linux";
  report.arch = "x86_64";
  report.debug_build = app::kDebugBuild;
  report.logical_cores = ::pipeline::calibrate::logical_cores();
  report.cpu_budget = ::config::parallel::cpu_budget_threads();
  report.encoder = std::string(clients::ffmpeg::encoder_name(encoder.backend));
  report.hardware_encoder = encoder.backend != clients::ffmpeg::EncoderBackend::Software;
  report.gpu_scale = encoder.gpu_scale;
  report.tonemap = encoder.tonemap;
  report.inference_device = inference_device();
  report.env_overrides = env_overrides();
  report.openai_key_set = openai_key_set(db);
  report.recent_errors = error::recent::snapshot();
  report.built_in_models = built_in_models();
  redact_texts(report, redactor);
  return report;
}

Diagnostics support_diagnostics(db::Db& db) { return support_diagnostics(db, outgoing_redactor(db, {})); }

}  // namespace commands::support
