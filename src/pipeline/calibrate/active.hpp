#pragma once
// The process-wide calibration: one record behind a read-write lock, empty at
// start, filled by the start-up restore when the stored record was made on
// this machine and build, and replaced (never cleared) when a calibration run
// succeeds. The stages read their own section each time they open sessions or
// size a pool; a reader holds the lock only to copy its section out.
//
// Calibration holds the single-operation slot while it runs and installs its
// record before it lets go, so no job reads the copy while it changes.
#include <functional>
#include <optional>
#include <string_view>

#include "config/ort.hpp"
#include "db/db.hpp"
#include "domain/calibration.hpp"

namespace pipeline::calibrate {

// Replaces the held record under the write lock.
void set_active_calibration(domain::calibration::Calibration record);

// One section of the held record; none without a record or section.
std::optional<domain::calibration::InferenceCalibration> faces_calibration();
std::optional<domain::calibration::InferenceCalibration> asd_calibration();
std::optional<domain::calibration::RenderCalibration> render_calibration();
std::optional<domain::calibration::SlotCalibration> detect_calibration();
std::optional<domain::calibration::SlotCalibration> edit_calibration();

// The session mode of an inference stage: its disable switch means CPU only,
// else its force switch the GPU, else the calibrated device, else a GPU
// attempt with the CPU as fallback.
config::ort::GpuMode stage_gpu_mode(const std::optional<domain::calibration::InferenceCalibration>& section,
                                    std::string_view disable_switch, std::string_view force_switch);

// A stored record counts on this machine: schema 3 and this fingerprint.
bool is_usable(const domain::calibration::Calibration& record);

// The start-up restore: reads the stored record and installs it when it is
// usable, logging one "calibration: restored — …" line per stage; a foreign
// record is left in the database and not installed; a failed read is logged.
// Lines go to `print` (standard error when empty).
void restore_stored(db::Db& db, const std::function<void(std::string_view)>& print = {});

}  // namespace pipeline::calibrate
