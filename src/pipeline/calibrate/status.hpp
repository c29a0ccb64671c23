#pragma once
// What the interface is told about the stored calibration: whether a run
// should be offered, when the usable record was measured, one report per
// calibrated stage and why the last run did not finish. Every call reads the
// stored setting afresh; it describes the stored record, not the copy the
// stages obey (during a run that is the run's placeholder).
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "error/error.hpp"
#include "domain/calibration.hpp"
#include "json/record.hpp"
#include "pipeline/calibrate/run.hpp"
#include "pipeline/calibrate_report.hpp"

namespace pipeline::calibrate {

struct CalibrationStatus {
  bool needed = true;
  std::optional<std::string> measured_at;
  std::vector<StageReport> stages;
  std::optional<error::StoredRepr> error;
  bool operator==(const CalibrationStatus&) const = default;
};

// "faces on gpu x4, asd on cpu, render on libx264 x2, …", or "no stage could
// be measured" for a record without sections.
std::string summary_text(const domain::calibration::Calibration& record);

// The status of a stored record (none: nothing usable stored). A failed or
// interrupted run asks for another run once more, then stops asking.
CalibrationStatus status_of(const std::optional<domain::calibration::Calibration>& usable);

// Reads the stored record; only the database's failure is an error.
error::Result<CalibrationStatus> calibration_status(db::Db& db);

// The status as the interface reads it: the error as the ErrorPayload in the
// current interface language.
struct ShownStatus {
  bool needed = true;
  std::optional<std::string> measured_at;
  std::vector<StageReport> stages;
  std::optional<error::ErrorPayload> error;
};
constexpr auto describe_json(const ShownStatus*) {
  using namespace json::record;
  using S = ShownStatus;
  return record<S>("CalibrationStatus", field("needed", &S::needed), field("measured_at", &S::measured_at),
                   field("stages", &S::stages), field("error", &S::error));
}
ShownStatus shown(const CalibrationStatus& status);

// {needed, measured_at, stages, error}, the JSON form of `shown`.
error::Result<nlohmann::ordered_json> to_json(const CalibrationStatus& status);

}  // namespace pipeline::calibrate
