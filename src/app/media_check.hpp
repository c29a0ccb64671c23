#pragma once
// What a file holds, read from its content rather than its name.
#include <filesystem>

namespace app {

// Whether the file's content is audio or video, as the system's magic database reads it.
bool is_audio_or_video(const std::filesystem::path& path);

}  // namespace app
