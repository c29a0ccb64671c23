#pragma once
// The yt-dlp client's progress line reader.
#include <optional>
#include <string_view>

namespace commands::download {

// The fraction after the first "[brprog]" marker of a line ("42.5%" -> 0.425),
// clamped to 0..1; none without a marker or a number.
std::optional<double> parse_ytdlp_progress(std::string_view line);

}  // namespace commands::download
