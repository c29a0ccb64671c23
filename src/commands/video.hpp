#pragma once
// Commands over the Get Clips library: videos (alone and with their runs and
// clips), jobs, stage timings, clips, their editor drafts and render plans;
// and the probes that tell what a file or a link holds before it becomes a
// source (ffprobe and yt-dlp on the blocking pool; nothing is stored).
#include "app/dispatcher.hpp"

namespace commands::video {

void register_commands(app::Registry& registry);

}  // namespace commands::video
