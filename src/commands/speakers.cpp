#include "commands/speakers.hpp"

#include "commands/args.hpp"
#include "pipeline/active_speaker/timeline.hpp"

namespace commands::speakers {

void register_commands(app::Registry& registry) {
  app::register_command(registry, "get_speaker_timeline", app::Arm::Sync, [](app::App&, const app::Call& call) {
    return args::video_window_reply(call, [](std::string_view id, std::int64_t start, std::int64_t end) {
      return ::pipeline::active_speaker::get_speaker_timeline(id, start, end);
    });
  });
}

}  // namespace commands::speakers
