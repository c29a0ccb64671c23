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
#include "json/record.hpp"

namespace clients::ytdlp {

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

// "--download-sections" of the span start..end (each 0 when not above 0) with
// three decimals, and "--force-keyframes-at-cuts".
Args ytdlp_section_args(double start_secs, double end_secs);
// Puts options in front of the option end that precedes the link.
void append_section(Args& args, const Args& section);

struct RetryPolicy {
  std::chrono::milliseconds base_delay{3000};
  std::uint32_t max_attempts = 3;
};

// The wait before attempt `failed_attempt` + 1: base × 2^min(failed_attempt − 1, 4), at most 30 s.
std::chrono::milliseconds retry_delay(std::chrono::milliseconds base, std::uint32_t failed_attempt);

// The most a link's download may write: its length as its probe said, at a
// rate far past what a video of at most 1080 lines needs, and never less than
// the floor; a fixed cap when the length is unknown. A server whose answer
// never ends is stopped there instead of filling the disk.
inline constexpr std::uint64_t kBoundBytesPerSecond = 8ull << 20;  // 64 Mbit/s
inline constexpr std::uint64_t kBoundFloorBytes = 32ull << 20;
inline constexpr std::uint64_t kUnknownLengthBound = 8ull << 30;
std::uint64_t download_bound(double duration_secs);

// The byte count after the "[brbytes]" marker of a progress line: what the
// file being downloaded holds so far.
std::optional<std::uint64_t> parse_ytdlp_bytes(std::string_view line);

// Runs yt-dlp (its tool path) with `args`. A failure that looks transient is
// tried again while attempts remain; a cancel during the wait ends it with
// the last error. Spawn failures are Io, tool failures YtDlp. With
// `max_bytes`, a download whose files pass it is stopped at once and fails,
// untried again, with InvalidInput "error.link.tooLarge".
error::Result<void> run_ytdlp(const Args& args, RetryPolicy policy, const ProgressFn& progress,
                              std::optional<std::uint64_t> max_bytes = std::nullopt);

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
constexpr auto describe_json(const UrlProbe*) {
  using namespace json::record;
  using T = UrlProbe;
  return record<T>("UrlProbe", field("url", &T::url), field("title", &T::title), field("duration_secs", &T::duration_secs),
                   field("width", &T::width), field("height", &T::height), field("fps", &T::fps),
                   field("thumbnail_url", &T::thumbnail_url), field("extractor", &T::extractor));
}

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

// What a link holds: yt-dlp's metadata (ytdlp_probe, parse_ytdlp_info), and
// for a direct link to a video file, whose length yt-dlp cannot tell, the
// length, size and rate from the file's own header; a direct link whose
// header tells no length is InvalidInput "error.link.noInfo".
error::Result<UrlProbe> probe_link(std::string_view link, RetryPolicy policy);

// The error text of a failed yt-dlp run: its "ERROR:" lines joined by line
// breaks, else its last non-empty line.
std::string ytdlp_error_line(std::string_view stderr_text);

// Unicode white space, as titles are trimmed and split at it.
bool is_unicode_space(char32_t c);

}  // namespace clients::ytdlp
