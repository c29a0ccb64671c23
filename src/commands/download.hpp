#pragma once
// The yt-dlp client: which links it accepts, its argument lists, the runner
// with retries, and the progress line reader.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.hpp"

namespace commands::download {

using Args = std::vector<std::string>;
using ProgressFn = std::function<void(double)>;

// The fraction after the first "[brprog]" marker of a line ("42.5%" -> 0.425),
// clamped to 0..1; none without a marker or a number.
std::optional<double> parse_ytdlp_progress(std::string_view line);

// Only web links are downloaded: "http://" or "https://" (any letter case)
// followed by a host, without blanks or control characters. Anything else (a
// local path, "file:", an option) is YtDlp "Unsupported URL: ...".
error::Result<void> check_link(std::string_view link);

// The audio of a link as "m4a". The link comes after "--", so it is never read
// as an option; an existing output file is overwritten.
Args ytdlp_audio_args(std::string_view link, std::string_view output_template, std::uint32_t fragments,
                      std::string_view ffmpeg_path);
// A video of at most `max_height` lines as "mp4", H.264 and AAC preferred, and
// the given frame rate first when there is one.
Args ytdlp_video_args(std::string_view link, std::string_view output_template, std::uint32_t max_height,
                      std::optional<std::uint32_t> preferred_fps, std::uint32_t fragments,
                      std::string_view ffmpeg_path);

struct RetryPolicy {
  std::chrono::milliseconds base_delay{3000};
  std::uint32_t max_attempts = 3;
};

// The wait before attempt `failed_attempt` + 1: base × 2^min(failed_attempt − 1, 4), at most 30 s.
std::chrono::milliseconds retry_delay(std::chrono::milliseconds base, std::uint32_t failed_attempt);

// Runs yt-dlp (its tool path) with `args`. A failure that looks transient is
// tried again while attempts remain; a cancel during the wait ends it with
// the last error. Spawn failures are Io, tool failures YtDlp.
error::Result<void> run_ytdlp(const Args& args, RetryPolicy policy, const ProgressFn& progress);

// What a link holds, from yt-dlp's metadata; the keys of a link source.
struct UrlProbe {
  std::string url;
  std::string title;
  double duration_secs = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0;
  std::string thumbnail_url;
  std::string extractor;
  bool operator==(const UrlProbe&) const = default;
};
nlohmann::ordered_json to_json(const UrlProbe& probe);

// The longest a metadata probe may take before it counts as hung.
inline constexpr int kProbeTimeoutMs = 120'000;

// yt-dlp's metadata of a link as JSON bytes, without downloading. The link must
// pass check_link and comes after "--". A start failure is YtDlp "failed to run
// yt-dlp: ..."; a failed run is YtDlp with its "ERROR:" lines (else its last
// line), tried again as run_ytdlp does.
error::Result<std::string> ytdlp_probe(std::string_view link, RetryPolicy policy);

// The UrlProbe of yt-dlp's answer: text that is not JSON is Json; no positive
// duration and no title is InvalidInput "error.link.noInfo".
error::Result<UrlProbe> parse_ytdlp_info(std::string_view answer, std::string_view link);

// The error text of a failed yt-dlp run: its "ERROR:" lines joined by line
// breaks, else its last non-empty line.
std::string ytdlp_failure_text(std::string_view stderr_text);

// Copies a rendered clip to `destination` (its folder made when missing, an
// existing file replaced) and answers the destination as text; Io on failure.
error::Result<std::string> copy_clip_file(const std::filesystem::path& destination,
                                          const std::filesystem::path& source);

}  // namespace commands::download
