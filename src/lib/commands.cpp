/*
 * Fills the command registry: one command is answered right here from build constants, then the
 * settings and pipeline modules add their own, the pipeline's with the product hooks passed in.
 */
#include "lib/commands.hpp"

#include "commands/pipeline.hpp"
#include "commands/settings.hpp"
#include "lib/context.hpp"

namespace lib::commands {

nlohmann::ordered_json about_info() {
  nlohmann::ordered_json info;
  info["version"] = kVersion;
  info["platform"] = kPlatform;
  info["debug_build"] = kDebugBuild;
  return info;
}

void register_all(Registry& registry) {
  register_command(registry, "about_info", Arm::Sync, [](App&, const Call&) { return reply_ok(about_info()); });
  ::commands::settings::register_commands(registry);
  ::commands::pipeline::register_commands(registry, ::pipeline::runner::product_hooks());
}

}  // namespace lib::commands
