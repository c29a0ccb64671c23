/*
 * Registers the command that answers the speaker timeline for a time window of one video.
 */
#include "commands/speakers.hpp"

#include "commands/args.hpp"
#include "pipeline/active_speaker/timeline.hpp"

namespace commands::speakers {

void register_commands(app::Registry& registry) {
  app::register_typed<args::VideoWindowArgs>(registry, "get_speaker_timeline", app::Arm::Sync,
                                             [](app::App&, const app::Call&, const args::VideoWindowArgs& a) {
                                               // The handler ignores the app and the call: the
                                               // video id and the two window bounds, in
                                               // milliseconds, are passed on unchanged.
                                               return ::pipeline::active_speaker::get_speaker_timeline(a.video_id, a.start_ms,
                                                                                                       a.end_ms);
                                             });
}

}  // namespace commands::speakers
