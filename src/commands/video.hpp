#pragma once
// Commands over the Get Clips library: videos, jobs, stage timings, clips,
// their editor drafts and render plans.
#include "lib/dispatcher.hpp"

namespace commands::video {

void register_commands(lib::Registry& registry);

}  // namespace commands::video
