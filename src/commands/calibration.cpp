#include "commands/calibration.hpp"

#include "commands/args.hpp"
#include "pipeline/calibrate/run.hpp"
#include "pipeline/calibrate/status.hpp"

namespace commands::calibration {

namespace calibrate = ::pipeline::calibrate;

void register_commands(lib::Registry& registry) {
  lib::register_command(registry, "calibration_status", lib::Arm::Sync,
                        args::with_db([](db::Db& db, const lib::Call&) -> lib::Reply {
                          auto status = calibrate::calibration_status(db);
                          if (!status) return lib::reply_error(status.error());
                          auto out = calibrate::to_json(*status);
                          if (!out) return lib::reply_error(out.error());
                          return lib::reply_ok(*out);
                        }));
  lib::register_command(registry, "run_calibration", lib::Arm::Sync, [](lib::App& app, const lib::Call& call) {
    auto db = args::database(app, call);
    if (!db) return db.error();
    auto force = lib::required(call, "force", lib::args::boolean);
    if (!force) return force.error();
    auto started = calibrate::run_calibration(app, **db, *force);
    if (!started) return lib::reply_error(started.error());
    return lib::reply_ok(nlohmann::json(nullptr));
  });
}

}  // namespace commands::calibration
