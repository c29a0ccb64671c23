#pragma once
// The speaker commands: "get_speaker_timeline" answers who the camera shows
// from when in a window of a video, from its stored face and active-speaker
// analyses ([] when the video has no face analysis).
#include "app/dispatcher.hpp"

namespace commands::speakers {

void register_commands(app::Registry& registry);

}  // namespace commands::speakers
