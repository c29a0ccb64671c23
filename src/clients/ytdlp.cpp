/*
 * Runs yt-dlp to describe a web link and to download its sound or picture. probe_link goes through
 * check_link, the JSON dump and parse_ytdlp_info, and reads the file's own header when a direct
 * link gives no length. For a download, an argument list is built, may get a section spliced in,
 * and goes to run_ytdlp, which feeds the printed lines to the two parsers for progress and the
 * size bound. Both paths run inside with_link_retries, which repeats only failures of kind YtDlp
 * with a retryable text. The argument lists put "--" right before the link, and append_section
 * depends on that.
 */
#include "clients/ytdlp.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cmath>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "clients/ffmpeg_args.hpp"
#include "clients/ffmpeg_probe.hpp"
#include "clients/ffmpeg_tool.hpp"
#include "clients/ffmpeg_run.hpp"
#include "config/assets.hpp"
#include "config/cancel.hpp"
#include "error/try.hpp"

namespace clients::ytdlp {

namespace {

// yt-dlp prints this on a line of its own: its percent text, then the bytes
// the current file holds.
constexpr std::string_view kProgressTemplate =
    "download:[brprog]%(progress._percent_str)s[brbytes]%(progress.downloaded_bytes)s";
// Ends the percent text and starts the byte count, so it must stay the same as the marker in
// kProgressTemplate.
constexpr std::string_view kBytesMarker = "[brbytes]";

// Only `text` is lowered, so `prefix` must be given in lower case.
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

// Goes last, because what follows "--" is read as a link and not as an option, even if it begins
// with a dash.
void append_tail(Args& args, std::string_view output_template, std::string_view link) {
  args.insert(args.end(), {"--force-overwrites", "--progress-template", std::string(kProgressTemplate), "-o",
                           std::string(output_template), "--", std::string(link)});
}

}  // namespace

// "[brprog] 42.5%[brbytes]1048576" gives 0.425. A line without the marker, or with a text such as
// "N/A" in place of the number, gives none, so the caller keeps its last progress.
std::optional<double> parse_ytdlp_progress(std::string_view line) {
  constexpr std::string_view marker = "[brprog]";
  auto at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(at + marker.size());
  // Cuts at whichever marker comes first. If neither follows, both searches give npos and the rest
  // of the line is kept.
  rest = rest.substr(0, std::min(rest.find(marker), rest.find(kBytesMarker)));
  rest = clients::ffmpeg::trim_blanks(rest);
  while (rest.ends_with('%')) rest.remove_suffix(1);
  rest = clients::ffmpeg::trim_blanks(rest);
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // from_chars accepts "nan", which clamp would let through because comparisons with it are false;
  // hence the separate test.
  if (ec != std::errc{} || ptr != rest.data() + rest.size() || std::isnan(value)) return std::nullopt;
  return std::clamp(value / 100.0, 0.0, 1.0);
}

std::optional<std::uint64_t> parse_ytdlp_bytes(std::string_view line) {
  auto at = line.find(kBytesMarker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = clients::ffmpeg::trim_blanks(line.substr(at + kBytesMarker.size()));
  std::uint64_t bytes = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), bytes);
  // Needs only leading digits, unlike the percent parser: "1048576.0" reads as 1048576, while "NA"
  // gives none.
  if (ec != std::errc{} || ptr == rest.data()) return std::nullopt;
  return bytes;
}

// The size limit for a download of known length, growing with the duration but not below
// kBoundFloorBytes.
std::uint64_t download_bound(double duration_secs) {
  // The negated comparison also catches NaN, so an unknown, negative or infinite length gets the
  // fixed bound.
  if (!(duration_secs > 0) || !std::isfinite(duration_secs)) return kUnknownLengthBound;
  const double bytes = duration_secs * static_cast<double>(kBoundBytesPerSecond);
  // 1.8e19 lies just below 2^64, about 1.845e19. Converting a larger double to a 64-bit integer
  // would be undefined, so such values become the maximum.
  return std::max(kBoundFloorBytes, bytes >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(bytes));
}

// Accepts http and https links in either letter case that have a host and no blanks or control
// characters. `scheme` is the length of the prefix found, 0 for none.
error::Result<void> check_link(std::string_view link) {
  std::size_t scheme = 0;
  if (starts_with_ascii_nocase(link, "https://")) scheme = 8;
  else if (starts_with_ascii_nocase(link, "http://")) scheme = 7;
  bool clean = std::none_of(link.begin(), link.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Going through unsigned char keeps bytes of 0x80 and above from turning negative and counting
    // as control characters, so links with non-ASCII letters pass.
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
  // Prefers an AAC sound track, then the best sound track of any codec, then the best file with
  // both; -x takes the sound out and m4a is the resulting format.
  args.insert(args.end(), {"-f", "ba[acodec^=mp4a]/ba/b", "-x", "--audio-format", "m4a"});
  append_tail(args, output_template, link);
  return args;
}

// The height is a limit in the first two format choices; the last one, plain "b", takes what there
// is when nothing fits.
Args ytdlp_video_args(std::string_view link, std::string_view output_template, std::uint32_t max_height,
                      std::optional<std::uint32_t> preferred_fps, std::uint32_t fragments,
                      std::string_view ffmpeg_path) {
  Args args = common_head(fragments, ffmpeg_path);
  // Ends with its own comma, so it can be left out whole: with 1080 and 30 the sort order reads
  // "res:1080,fps:30,vcodec:h264,acodec:aac", without a rate "res:1080,vcodec:h264,acodec:aac".
  std::string fps = preferred_fps ? fmt::format("fps:{},", *preferred_fps) : std::string();
  args.insert(args.end(), {"-f", fmt::format("bv*[height<={0}]+ba/b[height<={0}]/b", max_height), "-S",
                           fmt::format("res:{},{}vcodec:h264,acodec:aac", max_height, fps), "--merge-output-format",
                           "mp4", "--remux-video", "mp4"});
  append_tail(args, output_template, link);
  return args;
}

// Turns 5 and 12.5 into "*5.000-12.500". The second option makes yt-dlp put key frames at the
// cuts, so the piece can begin at the wanted time and not at a nearby key frame.
Args ytdlp_section_args(double start_secs, double end_secs) {
  // Negative values and NaN both fail the comparison and become 0.
  auto positive = [](double v) { return v > 0 ? v : 0.0; };
  return {"--download-sections", fmt::format("*{:.3f}-{:.3f}", positive(start_secs), positive(end_secs)),
          "--force-keyframes-at-cuts"};
}

// Inserts before the first "--", since options placed after it would be taken for links. A list
// without "--" gets the section at its end.
void append_section(Args& args, const Args& section) {
  auto end = std::find(args.begin(), args.end(), "--");
  args.insert(end, section.begin(), section.end());
}

std::chrono::milliseconds retry_delay(std::chrono::milliseconds base, std::uint32_t failed_attempt) {
  // The first failure waits the base delay and each further one doubles it, up to 16 times the
  // base. With a base of 2 s the waits are 2, 4, 8, 16 and then 30 s, as 32 is over the cap.
  std::uint32_t doublings = std::min<std::uint32_t>(failed_attempt > 0 ? failed_attempt - 1 : 0, 4);
  auto delay = base * (1LL << doublings);
  return std::min<std::chrono::milliseconds>(delay, std::chrono::seconds(30));
}

namespace {

// Sleeps in 200 ms slices; false when a cancel or shutdown cut the wait short.
bool wait_unless_cancelled(std::chrono::milliseconds delay) {
  // A fixed end time on the steady clock: slices that oversleep don't add up, and a change of the
  // system time has no effect.
  auto until = std::chrono::steady_clock::now() + delay;
  while (true) {
    if (config::cancel::is_cancelled()) return false;
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(200)));
  }
}

}  // namespace

namespace {

// Runs `attempt` until it succeeds, fails with something other than a
// transient link failure, or the attempts run out; waits between attempts.
template <class Attempt>
auto with_link_retries(RetryPolicy policy, Attempt attempt) -> std::invoke_result_t<Attempt> {
  // A policy of 0 attempts still runs once, since the loop has to return some outcome.
  const std::uint32_t attempts = std::max<std::uint32_t>(policy.max_attempts, 1);
  for (std::uint32_t n = 1;; ++n) {
    auto outcome = attempt();
    if (outcome) return outcome;
    const auto& failure = outcome.error();
    // The attempt number is tested before the wait, so the last failure is returned without a
    // pause.
    if (failure.kind != error::ErrorKind::YtDlp || n >= attempts || config::cancel::is_cancelled() ||
        !error::is_retryable_link_error(failure.text))
      return outcome;
    auto delay = retry_delay(policy.base_delay, n);
    fmt::print(stderr, "yt-dlp: attempt {} of {} failed ({}); retrying in {}s\n", n, attempts, failure.text,
               clients::ffmpeg::shortest(static_cast<double>(delay.count()) / 1000.0));
    // A cancel during the wait returns the link failure that led to it, not a failure of its own.
    if (!wait_unless_cancelled(delay)) return outcome;
  }
}

// The bound is a limit for each single file. The probe passes none, as it downloads nothing.
config::process::Command ytdlp_command(const Args& args, std::optional<std::uint64_t> max_file_bytes = std::nullopt) {
  auto command = config::process::command(config::assets::tool_path("yt-dlp").string(), args);
  config::assets::configure_tool_env(command);
  command.max_file_bytes = max_file_bytes;
  return command;
}

}  // namespace

namespace {

// What the files of one download hold so far, from yt-dlp's progress lines:
// a count that falls means the next file (the sound after the picture) began.
struct ByteCount {
  // Bytes of the files already done; `current` is the latest count of the file being written.
  std::uint64_t finished = 0;
  std::uint64_t current = 0;
  std::uint64_t total() const { return finished + current; }
  // Counts of 10, 50, 5 and 20 leave finished at 50 and current at 20, a total of 70. Comparing
  // the total with the bound stops a download whose files each fit but together don't.
  void seen(std::uint64_t bytes) {
    if (bytes < current) finished += current;
    current = bytes;
  }
};

// Rounds to the nearest megabyte for the message: 1,499,999 bytes show as 1 and 1,500,000 as 2. It
// is built with invalid_input and not yt_dlp, the kind that with_link_retries would repeat.
error::AppError too_large(std::uint64_t max_bytes) {
  return error::invalid_input(
      i18n::with(i18n::msg("error.link.tooLarge"), "megabytes", std::to_string((max_bytes + 500'000) / 1'000'000)));
}

}  // namespace

// Without max_bytes neither the line count nor the file size limit applies. An empty `progress` is
// allowed.
error::Result<void> run_ytdlp(const Args& args, RetryPolicy policy, const ProgressFn& progress,
                              std::optional<std::uint64_t> max_bytes) {
  return with_link_retries(policy, [&]() -> error::Result<void> {
    // Made anew for each attempt, so bytes from a failed one don't count against the bound of the
    // next.
    ByteCount written;
    const auto on_line = [&](const std::string& line) {
      if (auto f = parse_ytdlp_progress(line); f && progress) progress(*f);
      if (auto bytes = parse_ytdlp_bytes(line)) written.seen(*bytes);
      // False asks the runner to stop. A total equal to the bound is still allowed.
      return !max_bytes || written.total() <= *max_bytes;
    };
    // The progress lines stop a download early, counting all its files; the
    // kernel's file size limit holds each file at the bound even when those
    // lines are read late (a busy machine, a fast link).
    BROLVEK_TRY(outcome, ffmpeg_run::run_command_with_lines(ytdlp_command(args, max_bytes), on_line));
    // A write past the file size limit looks like an ordinary yt-dlp failure, recognised only by
    // the system's EFBIG text in the output. It is tested first so that the user hears about the
    // size and not about a broken download.
    const bool refused_write =
        max_bytes && !outcome->success && outcome->error_text.find(std::strerror(EFBIG)) != std::string::npos;
    if (refused_write) {
      fmt::print(stderr, "yt-dlp: a file of the download reached its bound of {}\n", *max_bytes);
      return error::fail(too_large(*max_bytes));
    }
    if (outcome->stopped) {
      fmt::print(stderr, "yt-dlp: stopped the download at {} bytes, past its bound of {}\n", written.total(), *max_bytes);
      return error::fail(too_large(*max_bytes));
    }
    if (outcome->success) return {};
    // The text matters beyond display: with_link_retries decides by it whether to try again.
    return error::fail(error::yt_dlp(outcome->error_text.empty() ? "yt-dlp failed." : outcome->error_text));
  });
}

// Collects the lines that begin with "ERROR:", joined by line breaks, and leaves warnings out. If
// there are none, the last line that isn't blank is used; blank output gives an empty text.
std::string ytdlp_error_line(std::string_view stderr_text) {
  std::string errors;
  std::string_view last;
  while (!stderr_text.empty()) {
    auto end = stderr_text.find('\n');
    auto line = clients::ffmpeg::trim_blanks(stderr_text.substr(0, end));
    stderr_text = end == std::string_view::npos ? std::string_view{} : stderr_text.substr(end + 1);
    if (line.empty()) continue;
    last = line;
    if (line.starts_with("ERROR:")) errors += (errors.empty() ? "" : "\n") + std::string(line);
  }
  return clients::ffmpeg::lossy_utf8(errors.empty() ? last : errors);
}

// Returns yt-dlp's JSON unparsed, because probe_link reads it twice: for the description and for
// the address of a direct file.
error::Result<std::string> ytdlp_probe(std::string_view link, RetryPolicy policy) {
  // Checked outside the retries: a malformed link fails at once, before a process is started.
  BROLVEK_TRY_VOID(check_link(link));
  const Args args{"--dump-json", "--no-download", "--no-playlist", "--extractor-args", "generic:impersonate",
                  "--", std::string(link)};
  return with_link_retries(policy, [&]() -> error::Result<std::string> {
    auto run = clients::ffmpeg::run_captured(ytdlp_command(args), kProbeTimeoutMs);
    // This failure and the two below are made with yt_dlp, so their text can qualify them for
    // another attempt.
    if (!run) return error::fail(error::yt_dlp("failed to run yt-dlp: " + error::display(run.error().io)));
    if (run->success()) return std::move(run->out);
    if (run->timed_out) return error::fail(error::yt_dlp("yt-dlp timed out reading the link"));
    return error::fail(error::yt_dlp(ytdlp_error_line(run->err)));
  });
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

namespace {

// The code point of the valid UTF-8 sequence at the start of `bytes`.
char32_t decode_one(std::string_view bytes, std::size_t len) {
  // The step through unsigned char prevents sign extension, which would fill the upper bits for
  // bytes of 0x80 and above.
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[i])); };
  if (len == 1) return b(0);
  // The mask keeps the payload bits of the first byte: 0x1f for two bytes, 0x0f for three, 0x07
  // for four. For C2 A0 this gives 2, and (2 << 6) | 0x20 is 0xa0, the no-break space.
  char32_t c = b(0) & (0xff >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (b(i) & 0x3f);
  return c;
}

std::string trim_unicode(std::string_view text) {
  // Starting values that cross: if no visible character is found, first stays at or above last and
  // the result is empty.
  std::size_t first = text.size(), last = 0;
  for (std::size_t at = 0; at < text.size();) {
    // A length of 0 is raised to 1, so the loop moves on even where no sequence is recognised.
    auto len = std::max<std::size_t>(clients::ffmpeg::utf8_sequence_length(text.substr(at)), 1);
    if (!is_unicode_space(decode_one(text.substr(at), len))) {
      first = std::min(first, at);
      last = at + len;
    }
    at += len;
  }
  return first >= last ? std::string() : std::string(text.substr(first, last - first));
}

// Fractions, negative numbers and values above 32 bits give none; they are not rounded or cut.
std::optional<std::uint32_t> as_u32(const nlohmann::json& value) {
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key) {
  auto value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The value under `key` of the last format with a video codec that has it as
// an unsigned integer.
std::optional<std::uint32_t> from_formats(const nlohmann::json& info, std::string_view key) {
  auto formats = member(info, "formats");
  if (!formats || !formats->is_array()) return std::nullopt;
  // Goes backwards because yt-dlp lists formats from worst to best. A format with a video codec
  // but no usable value is passed over for the one before it.
  for (auto it = formats->rbegin(); it != formats->rend(); ++it) {
    auto vcodec = text_member(*it, "vcodec");
    if (!vcodec || *vcodec == "none") continue;
    if (auto value = member(*it, key)) {
      if (auto number = as_u32(*value)) return number;
    }
  }
  return std::nullopt;
}

// The top-level value wins, then the formats are searched; 0 stands for unknown, which probe_link
// may fill from the file.
std::uint32_t size_field(const nlohmann::json& info, std::string_view key) {
  if (auto value = member(info, key)) {
    if (auto number = as_u32(*value)) return *number;
  }
  return from_formats(info, key).value_or(0);
}

}  // namespace

// Missing members fall back and are no error: the given link for the address, 0 for numbers,
// "unknown" for the extractor. JSON that isn't an object has no members and so ends as the error
// at the bottom.
error::Result<UrlProbe> parse_ytdlp_info(std::string_view answer, std::string_view link) {
  auto info = nlohmann::json::parse(answer, nullptr, false);
  if (info.is_discarded()) return error::fail(error::json("yt-dlp answered with text that is not JSON"));
  UrlProbe probe;
  probe.url = text_member(info, "webpage_url").value_or(std::string(link));
  probe.title = trim_unicode(text_member(info, "title").value_or(""));
  if (auto duration = member(info, "duration"); duration && duration->is_number())
    probe.duration_secs = duration->get<double>();
  probe.width = size_field(info, "width");
  probe.height = size_field(info, "height");
  // The top-level rate may be a fraction such as 29.97. The fallback takes whole numbers only,
  // since from_formats reads through as_u32.
  if (auto fps = member(info, "fps"); fps && fps->is_number()) probe.fps = fps->get<double>();
  else probe.fps = from_formats(info, "fps").value_or(0);
  probe.thumbnail_url = text_member(info, "thumbnail").value_or("");
  probe.extractor = text_member(info, "extractor_key").value_or(text_member(info, "extractor").value_or("unknown"));
  // yt-dlp answered, but with nothing that describes a video.
  if (!(probe.duration_secs > 0) && probe.title.empty())
    return error::fail(error::invalid_input(i18n::msg("error.link.noInfo")));
  return probe;
}

namespace {

// The file's own address when yt-dlp says the link is a direct link to one.
std::optional<std::string> direct_file_url(std::string_view answer) {
  // Text that doesn't parse needs no test of its own: the discarded value is no object, so member
  // gives nullptr.
  auto info = nlohmann::json::parse(answer, nullptr, false);
  auto direct = member(info, "direct");
  if (!direct || !direct->is_boolean() || !direct->get<bool>()) return std::nullopt;
  return text_member(info, "url");
}

}  // namespace

// A known length returns straight away; only a direct link without one costs a second read over
// the network.
error::Result<UrlProbe> probe_link(std::string_view link, RetryPolicy policy) {
  BROLVEK_TRY(answer, ytdlp_probe(link, policy));
  auto probe = parse_ytdlp_info(*answer, link);
  if (!probe || probe->duration_secs > 0) return probe;
  // yt-dlp reads no length from a direct link to a video file: the file's
  // header has it. A file whose header tells none (an empty answer, a page)
  // is no video, and a link without a length could not be cut to a range.
  auto file_url = direct_file_url(*answer);
  // Not a direct file: the probe goes back with its length still unknown, and the caller has to
  // cope with that.
  if (!file_url) return probe;
  auto file = clients::ffmpeg::probe_web_file(*file_url);
  if (!file || !(file->duration_secs > 0)) return error::fail(error::invalid_input(i18n::msg("error.link.noInfo")));
  probe->duration_secs = file->duration_secs;
  // The file fills only what yt-dlp left at 0; values it did report are kept.
  if (probe->width == 0) probe->width = file->width;
  if (probe->height == 0) probe->height = file->height;
  if (!(probe->fps > 0)) probe->fps = file->fps;
  return probe;
}

}  // namespace clients::ytdlp
