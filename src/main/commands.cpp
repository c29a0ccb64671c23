/*
 * Fills a single registry with the application's commands. register_all adds about_info itself and
 * then passes the same registry to one register function after another, so a command module that
 * registers through this table needs its call in that list. The about_info command and a direct
 * C++ caller go through the same function, so both give the same values.
 */
#include "main/commands.hpp"

#include "commands/asset.hpp"
#include "commands/calibration.hpp"
#include "commands/download.hpp"
#include "commands/editor_analysis.hpp"
#include "commands/export/export.hpp"
#include "commands/faces.hpp"
#include "commands/filmstrip.hpp"
#include "commands/font.hpp"
#include "commands/music.hpp"
#include "commands/peaks.hpp"
#include "commands/pipeline.hpp"
#include "commands/plan.hpp"
#include "commands/preset.hpp"
#include "commands/settings.hpp"
#include "commands/speakers.hpp"
#include "commands/support/support.hpp"
#include "commands/storage.hpp"
#include "commands/transcript.hpp"
#include "commands/update.hpp"
#include "commands/video.hpp"
#include "commands/watermark.hpp"
#include "app/context.hpp"
#include "app/typed_command.hpp"

namespace start::commands {

// Filled by position, in the order of AboutInfo's fields: swapping version and platform in the
// struct would still compile and show each under the other's name.
AboutInfo about_info() { return {std::string(app::kVersion), std::string(app::kPlatform), app::kDebugBuild}; }

// The leading :: on the calls below is needed: inside start::commands a plain commands:: finds
// this namespace first, not the global one that holds the modules.
void register_all(app::Registry& registry) {
  app::register_typed<app::NoArgs>(registry, "about_info", app::Arm::Sync,
                                   [](app::App&, const app::Call&, const app::NoArgs&) { return error::Result<AboutInfo>(about_info()); });
  ::commands::settings::register_commands(registry);
  ::commands::pipeline::register_commands(registry, ::pipeline::runner::product_hooks());
  ::commands::video::register_commands(registry);
  ::commands::preset::register_commands(registry);
  ::commands::asset::register_commands(registry);
  ::commands::download::register_commands(registry);
  ::commands::transcript::register_commands(registry);
  ::commands::peaks::register_commands(registry);
  ::commands::music::register_commands(registry);
  ::commands::watermark::register_commands(registry);
  ::commands::filmstrip::register_commands(registry);
  ::commands::font::register_commands(registry);
  ::commands::faces::register_commands(registry);
  ::commands::plan::register_commands(registry);
  ::commands::speakers::register_commands(registry);
  ::commands::pipeline::register_editor_analysis(registry);
  ::commands::clip_export::register_commands(registry);
  ::commands::support::register_commands(registry);
  ::commands::storage::register_commands(registry);
  ::commands::update::register_commands(registry);
  ::commands::calibration::register_commands(registry);
}

}  // namespace start::commands
