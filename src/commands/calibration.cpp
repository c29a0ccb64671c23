#include "commands/calibration.hpp"

#include "commands/args.hpp"
#include "pipeline/calibrate/run.hpp"
#include "pipeline/calibrate/status.hpp"

namespace commands::calibration {

namespace calibrate = ::pipeline::calibrate;

void register_commands(app::Registry& registry) {
  app::register_command(registry, "calibration_status", app::Arm::Sync,
                        args::with_db([](db::Db& db, const app::Call&) -> app::Reply {
                          auto status = calibrate::calibration_status(db);
                          if (!status) return app::reply_error(status.error());
                          auto out = calibrate::to_json(*status);
                          if (!out) return app::reply_error(out.error());
                          return app::reply_ok(*out);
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
