/*
 * Turns the stored calibration record into what the interface shows. The record is read and
 * checked for use, reduced to a status, given its error text in the current language and written
 * as JSON; the one-line summary for the log comes from the same stage reports.
 */
#include "pipeline/calibrate/status.hpp"

#include <fmt/format.h>

#include "error/try.hpp"
#include "i18n/i18n.hpp"
#include "json/record.hpp"
#include "pipeline/calibrate/active.hpp"
#include "store/app_setting.hpp"

namespace pipeline::calibrate {

namespace {

// Compared with the stored attempt count: a failure stored with attempts 1 still asks for a run,
// one stored with 2 does not.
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
  // The default status has `needed` true, so a machine without a usable record is offered a run. A
  // usable record without an error is not, whatever its attempt count.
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

ShownStatus shown(const CalibrationStatus& status) {
  std::optional<error::ErrorPayload> failure;
  if (status.error) failure = error::localize(*status.error, i18n::current_locale());
  return {status.needed, status.measured_at, status.stages, std::move(failure)};
}

error::Result<nlohmann::ordered_json> to_json(const CalibrationStatus& status) {
  // Written through the record description and parsed again, so the fields and their order are
  // defined only in describe_json.
  BROLVEK_TRY(text, json::record::write(shown(status)));
  return nlohmann::ordered_json::parse(*text);
}

}  // namespace pipeline::calibrate
