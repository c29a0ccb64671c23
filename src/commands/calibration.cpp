#include "commands/calibration.hpp"

#include "commands/args.hpp"
#include "error/try.hpp"
#include "pipeline/calibrate/run.hpp"
#include "pipeline/calibrate/status.hpp"

namespace commands::calibration {

namespace calibrate = ::pipeline::calibrate;

void register_commands(app::Registry& registry) {
  app::register_typed<app::NoArgs>(registry, "calibration_status", app::Arm::Sync,
                                   args::on_db([](db::Db& db, const app::NoArgs&) -> error::Result<calibrate::ShownStatus> {
                                     BROLVEK_TRY(status, calibrate::calibration_status(db));
                                     return calibrate::shown(*status);
                                   }));
  app::register_command(registry, "run_calibration", app::Arm::Sync, [](app::App& app, const app::Call& call) {
    auto db = args::database(app, call);
    if (!db) return db.error();
    auto force = app::required(call, "force", app::args::boolean);
    if (!force) return force.error();
    auto started = calibrate::run_calibration(app, **db, *force);
    if (!started) return app::reply_error(started.error());
    return app::reply_ok(nlohmann::json(nullptr));
  });
}

}  // namespace commands::calibration
