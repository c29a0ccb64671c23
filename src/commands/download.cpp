/*
 * Builds yt-dlp argument lists for audio and video, and runs such a list with retries. Both
 * builders share a head and a tail, and the tail sets the progress template whose marker
 * parse_ytdlp_progress looks for. Neither the builders nor run_ytdlp call check_link, so a caller
 * has to check the link beforehand. The only state consulted between attempts is the cancel flag
 * in config::cancel.
 */
#include "commands/download.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "clients/ffmpeg_args.hpp"
#include "clients/ffmpeg_tool.hpp"
#include "commands/ffmpeg_run.hpp"
#include "config/assets.hpp"
#include "config/cancel.hpp"

namespace commands::download {

namespace {

// yt-dlp prints this before its own percent text on a line of its own.
constexpr std::string_view kProgressTemplate = "download:[brprog]%(progress._percent_str)s";

// Folds only `text`, so `prefix` must already be lower case.
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The options both lists begin with.
Args common_head(std::uint32_t fragments, std::string_view ffmpeg_path) {
  return {"--no-playlist", "--extractor-args", "generic:impersonate", "--newline", "-N", std::to_string(fragments),
          "--ffmpeg-location", std::string(ffmpeg_path)};
}

// Must come last: "--" ends the options, so a link starting with a dash is still taken as a link.
void append_tail(Args& args, std::string_view output_template, std::string_view link) {
  args.insert(args.end(), {"--force-overwrites", "--progress-template", std::string(kProgressTemplate), "-o",
                           std::string(output_template), "--", std::string(link)});
}

}  // namespace

// Gives a fraction, or none when the marker is missing or the text after it is not wholly a
// number: "[brprog] 42.5%" gives 0.425, "[brprog]N/A" gives none.
std::optional<double> parse_ytdlp_progress(std::string_view line) {
  constexpr std::string_view marker = "[brprog]";
  auto at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(at + marker.size());
  // When two reports share a line, the text stops at the second marker and the first report
  // counts.
  rest = clients::ffmpeg::trim_blanks(rest.substr(0, rest.find(marker)));
  while (rest.ends_with('%')) rest.remove_suffix(1);
  rest = clients::ffmpeg::trim_blanks(rest);
  // std::from_chars does not accept a leading plus sign.
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // NaN is refused here because std::clamp would let it through.
  if (ec != std::errc{} || ptr != rest.data() + rest.size() || std::isnan(value)) return std::nullopt;
  return std::clamp(value / 100.0, 0.0, 1.0);
}

error::Result<void> check_link(std::string_view link) {
  std::size_t scheme = 0;
  if (starts_with_ascii_nocase(link, "https://")) scheme = 8;
  else if (starts_with_ascii_nocase(link, "http://")) scheme = 7;
  bool clean = std::none_of(link.begin(), link.end(), [](char c) {
    // Without the cast, bytes of 0x80 and above would be negative where char is signed, and every
    // non-ASCII link would be refused as blank.
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
  // A host must follow: "http:///etc/passwd" names none.
  if (scheme == 0 || !clean || link.size() == scheme || link[scheme] == '/')
    return error::fail(error::yt_dlp(fmt::format("Unsupported URL: {} (only http and https links can be downloaded)",
                                                 clients::ffmpeg::lossy_utf8(link))));
  return {};
}

Args ytdlp_audio_args(std::string_view link, std::string_view output_template, std::uint32_t fragments,
                      std::string_view ffmpeg_path) {
  Args args = common_head(fragments, ffmpeg_path);
  // Prefers an audio-only AAC stream, then any audio-only one, then a combined file from which -x
  // takes the sound.
  args.insert(args.end(), {"-f", "ba[acodec^=mp4a]/ba/b", "-x", "--audio-format", "m4a"});
  append_tail(args, output_template, link);
  return args;
}

Args ytdlp_video_args(std::string_view link, std::string_view output_template, std::uint32_t max_height,
                      std::optional<std::uint32_t> preferred_fps, std::uint32_t fragments,
                      std::string_view ffmpeg_path) {
  Args args = common_head(fragments, ffmpeg_path);
  std::string fps = preferred_fps ? fmt::format("fps:{},", *preferred_fps) : std::string();
  // The last choice, "/b", has no height limit, so a link offering only taller footage still
  // downloads. With 1080 and 30 fps the sort reads "res:1080,fps:30,vcodec:h264,acodec:aac".
  args.insert(args.end(), {"-f", fmt::format("bv*[height<={0}]+ba/b[height<={0}]/b", max_height), "-S",
                           fmt::format("res:{},{}vcodec:h264,acodec:aac", max_height, fps), "--merge-output-format",
                           "mp4", "--remux-video", "mp4"});
  append_tail(args, output_template, link);
  return args;
}

// Doubles per failed attempt up to 16 times the base, and never exceeds 30 s: a 2 s base gives 2,
// 4, 8, 16, then 30. Attempt 0 counts as the first.
std::chrono::milliseconds retry_delay(std::chrono::milliseconds base, std::uint32_t failed_attempt) {
  std::uint32_t doublings = std::min<std::uint32_t>(failed_attempt > 0 ? failed_attempt - 1 : 0, 4);
  auto delay = base * (1LL << doublings);
  return std::min<std::chrono::milliseconds>(delay, std::chrono::seconds(30));
}

namespace {

// Sleeps in 200 ms slices; false when a cancel or shutdown cut the wait short.
bool wait_unless_cancelled(std::chrono::milliseconds delay) {
  auto until = std::chrono::steady_clock::now() + delay;
  while (true) {
    // Checked before the time left, so a cancel during the last slice still returns false.
    if (config::cancel::is_cancelled()) return false;
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(200)));
  }
}

}  // namespace

error::Result<void> run_ytdlp(const Args& args, RetryPolicy policy, const ProgressFn& progress) {
  // A policy of 0 attempts still runs once.
  const std::uint32_t attempts = std::max<std::uint32_t>(policy.max_attempts, 1);
  for (std::uint32_t attempt = 1;; ++attempt) {
    // Built anew for each attempt, since the run below takes the command by move.
    auto command = config::process::command(config::assets::tool_path("yt-dlp").string(), args);
    config::assets::configure_tool_env(command);
    auto outcome = ffmpeg_run::run_command_with_percent(std::move(command), progress);
    // An error from the run itself is returned at once; only a finished but unsuccessful yt-dlp
    // can be retried.
    if (!outcome) return error::fail(outcome.error());
    if (outcome->success) return {};
    auto failure = error::yt_dlp(outcome->error_text.empty() ? "yt-dlp failed." : outcome->error_text);
    if (attempt >= attempts || config::cancel::is_cancelled() || !error::is_retryable_link_error(failure.text))
      return error::fail(std::move(failure));
    auto delay = retry_delay(policy.base_delay, attempt);
    fmt::print(stderr, "yt-dlp: attempt {} of {} failed ({}); retrying in {}s\n", attempt, attempts, failure.text,
               clients::ffmpeg::shortest(static_cast<double>(delay.count()) / 1000.0));
    // A cancel during the wait returns the last yt-dlp failure, not a separate cancel error.
    if (!wait_unless_cancelled(delay)) return error::fail(std::move(failure));
  }
}

}  // namespace commands::download
