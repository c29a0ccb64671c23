#include "commands/faces.hpp"

#include "commands/args.hpp"
#include "pipeline/faces/stage.hpp"

namespace commands::faces {

void register_commands(app::Registry& registry) {
  app::register_command(registry, "get_faces_range", app::Arm::Sync, [](app::App&, const app::Call& call) {
    return args::video_window_reply(call, [](std::string_view id, std::int64_t start, std::int64_t end) {
      return ::pipeline::faces::get_faces_range(id, start, end);
    });
  });
}

}  // namespace commands::faces
