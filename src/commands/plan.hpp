#pragma once
// The follow commands of the clip editor: "plan_follow" answers the camera
// keys of one window for a target, "plan_preset_follows" those of every window
// of a layout preset, shot by shot. Both read the video's analyses on the blocking pool.
// Arguments are checked before anything is read: the video id must be a plain
// name, and sizes and aspects finite and above zero.
#include "app/dispatcher.hpp"

namespace commands::plan {

void register_commands(app::Registry& registry);

}  // namespace commands::plan
