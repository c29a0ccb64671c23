#pragma once
// The calibration commands: `calibration_status` (whether the interface should
// offer a run, and what the stored record chose per stage) and
// `run_calibration` (starts a run on its own thread and answers at once; its
// progress arrives as "calibrate://progress" events).
#include "app/dispatcher.hpp"

namespace commands::calibration {

void register_commands(app::Registry& registry);

}  // namespace commands::calibration
