#include "pipeline/calibrate/status.hpp"

#include <fmt/format.h>

#include "error/try.hpp"
#include "i18n/i18n.hpp"
#include "json/record.hpp"
#include "pipeline/calibrate/active.hpp"
#include "store/app_setting.hpp"

namespace pipeline::calibrate {

namespace {

constexpr std::uint32_t kAttemptsBeforeGivingUp = 2;

error::StoredRepr stored_error(const domain::calibration::CalibrationError& failure) {
  if (std::holds_alternative<domain::calibration::Interrupted>(failure))
    return {error::UserMessage{i18n::msg("error.calibration.interrupted"), false}};
  return std::get<error::StoredRepr>(failure);
}

}  // namespace

std::string summary_text(const domain::calibration::Calibration& record) {
  const auto reports = stage_reports(record);
  if (reports.empty()) return "no stage could be measured";
  std::string text;
  for (const auto& r : reports) {
    if (!text.empty()) text += ", ";
    text += r.workers ? fmt::format("{} on {} x{}", r.stage, r.backend, *r.workers)
                      : fmt::format("{} on {}", r.stage, r.backend);
  }
  return text;
}

CalibrationStatus status_of(const std::optional<domain::calibration::Calibration>& usable) {
  if (!usable) return {};
  CalibrationStatus status;
  status.measured_at = usable->measured_at;
  status.stages = stage_reports(*usable);
  if (usable->error) status.error = stored_error(*usable->error);
  status.needed = usable->error.has_value() && usable->attempts < kAttemptsBeforeGivingUp;
  return status;
}

error::Result<CalibrationStatus> calibration_status(db::Db& db) {
  BROLVEK_TRY(stored, store::app_setting::device_calibration(db));
  if (!*stored || !is_usable(**stored)) return status_of(std::nullopt);
  return status_of(*stored);
}

error::Result<nlohmann::ordered_json> to_json(const CalibrationStatus& status) {
  nlohmann::ordered_json stages = nlohmann::ordered_json::array();
  for (const auto& report : status.stages) {
    BROLVEK_TRY(text, json::record::write(report));
    stages.push_back(nlohmann::ordered_json::parse(*text));
  }
  nlohmann::ordered_json out;
  out["needed"] = status.needed;
  out["measured_at"] = status.measured_at ? nlohmann::ordered_json(*status.measured_at) : nullptr;
  out["stages"] = std::move(stages);
  out["error"] = status.error ? error::serialize_stored_localized(*status.error) : nullptr;
  return out;
}

}  // namespace pipeline::calibrate
