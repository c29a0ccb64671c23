#pragma once
// The face commands: "get_faces_range" answers the follow paths of a video's
// stored face analysis in a time window ([] when the video has none).
#include "app/dispatcher.hpp"

namespace commands::faces {

void register_commands(app::Registry& registry);

}  // namespace commands::faces
