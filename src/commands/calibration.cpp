/*
 * Connects the two calibration command names to pipeline::calibrate: args::on_db supplies each
 * handler with the database, and the handlers keep no state of their own.
 */
#include "commands/calibration.hpp"

#include "commands/args.hpp"
#include "error/try.hpp"
#include "pipeline/calibrate/run.hpp"
#include "pipeline/calibrate/status.hpp"

namespace commands::calibration {

namespace calibrate = ::pipeline::calibrate;

namespace {

// Whether to measure again even where a usable record is stored.
struct RunArgs {
  bool force = false;
};
// The record carries the name "RunCalibrationArgs" rather than the struct's own, so renaming the
// struct leaves it unchanged, while the string "force" is the key tied to the field.
constexpr auto describe_json(const RunArgs*) {
  return json::record::record<RunArgs>("RunCalibrationArgs", json::record::field("force", &RunArgs::force));
}

}  // namespace

void register_commands(app::Registry& registry) {
  app::register_typed<app::NoArgs>(registry, "calibration_status", app::Arm::Sync,
                                   args::on_db([](db::Db& db, const app::NoArgs&) -> error::Result<calibrate::ShownStatus> {
                                     // A failed read has to leave here with its error, because the
                                     // next line dereferences the status.
                                     BROLVEK_TRY(status, calibrate::calibration_status(db));
                                     return calibrate::shown(*status);
                                   }));
  app::register_typed<RunArgs>(registry, "run_calibration", app::Arm::Sync,
                               args::on_db([](app::App& app, db::Db& db, const RunArgs& a) {
                                 return calibrate::run_calibration(app, db, a.force);
                               }));
}

}  // namespace commands::calibration
