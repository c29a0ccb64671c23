#include "commands/speakers.hpp"

#include "commands/args.hpp"
#include "pipeline/active_speaker/timeline.hpp"

namespace commands::speakers {

void register_commands(lib::Registry& registry) {
  lib::register_command(registry, "get_speaker_timeline", lib::Arm::Sync, [](lib::App&, const lib::Call& call) {
    return args::video_window_reply(call, [](std::string_view id, std::int64_t start, std::int64_t end) {
      return ::pipeline::active_speaker::get_speaker_timeline(id, start, end);
    });
  });
}

}  // namespace commands::speakers
