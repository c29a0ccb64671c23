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

// {needed, measured_at, stages, error}; the error as the ErrorPayload in the
// current interface language.
error::Result<nlohmann::ordered_json> to_json(const CalibrationStatus& status);

}  // namespace pipeline::calibrate
