/*
 * Registers one synchronous command that passes the video id and both ends of the window to the
 * face pipeline and hands back its result unchanged.
 */
#include "commands/faces.hpp"

#include "commands/args.hpp"
#include "pipeline/faces/stage.hpp"

namespace commands::faces {

void register_commands(app::Registry& registry) {
  app::register_typed<args::VideoWindowArgs>(registry, "get_faces_range", app::Arm::Sync,
                                             [](app::App&, const app::Call&, const args::VideoWindowArgs& a) {
                                               return ::pipeline::faces::get_faces_range(a.video_id, a.start_ms, a.end_ms);
                                             });
}

}  // namespace commands::faces
