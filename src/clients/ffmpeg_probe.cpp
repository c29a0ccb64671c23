/*
 * Runs ffprobe and turns its JSON answer into typed facts about a media file. The functions that
 * start ffprobe are kept apart from the parse functions, which work on the answer's text alone.
 * Parsing goes through small lookup helpers that give null or none for a missing or mistyped
 * field, so such a field falls back to a default, while unreadable JSON or the lack of a required
 * stream is an error. The helpers return pointers into the parsed document, which must outlive
 * them. Widths and heights are reported as shown, after rotation.
 */
#include "clients/ffmpeg_probe.hpp"

#include "clients/ffmpeg_args.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <tuple>
#include <utility>

#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "clients/ffmpeg_tool.hpp"
#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "error/try.hpp"

namespace clients::ffmpeg {

namespace {

using json = nlohmann::json;

// A decimal number with no blanks around it (sign, digits, fraction, exponent).
std::optional<double> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  bool negative = false;
  // The sign is taken off by hand because std::from_chars does not accept a leading "+".
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // A digit or point must come first, which keeps out the "inf" and "nan" that std::from_chars
  // would take, and a second sign as in "+-5".
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) {
    return std::nullopt;
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ptr != body.data() + body.size()) return std::nullopt;
  // std::from_chars leaves `value` unchanged when the number does not fit a double, so strtod
  // supplies the limit: "1e999" becomes infinity and "1e-999" becomes 0. Callers for which
  // infinity matters have to test for it.
  if (ec == std::errc::result_out_of_range) value = std::strtod(std::string(body).c_str(), nullptr);
  else if (ec != std::errc{}) return std::nullopt;
  return negative ? -value : value;
}

// The whole text must be digits after an optional "+". A trailing blank, a minus sign or a value
// above 64 bits gives none.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Gives null for a value that is not an object, so callers can look into any JSON value without
// testing its type first.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// ffprobe writes times and durations as strings, for example "12.500000" for 12.5. A bare JSON
// number is not accepted here.
std::optional<double> number_text_of(const json& obj, const char* key) {
  auto text = text_of(obj, key);
  return text ? parse_number(*text) : std::nullopt;
}

std::optional<std::uint32_t> u32_of(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  // The JSON library stores non-negative integers it parses as unsigned, so the two kinds are read
  // separately. Values outside 32 bits, such as -1 or 4294967296, give none instead of wrapping
  // around.
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  auto n = v->get<std::int64_t>();
  if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// The library's exceptions stop here and become error results, so the parse functions need only
// check the result.
error::Result<json> parse_answer(std::string_view answer) {
  try {
    return json::parse(answer);
  } catch (const json::exception& e) {
    return error::fail(error::json(e.what()));
  }
}

const json* streams_of(const json& root) {
  const json* s = member(root, "streams");
  return s && s->is_array() ? s : nullptr;
}

// A missing or mistyped "format" gives a shared empty object, so lookups in it find nothing and no
// caller has to test for null.
const json& format_of(const json& root) {
  static const json empty = json::object();
  const json* f = member(root, "format");
  return f && f->is_object() ? *f : empty;
}

bool is_codec_type(const json& stream, std::string_view type) {
  auto t = text_of(stream, "codec_type");
  return t && *t == type;
}

// A stream without a disposition counts as an ordinary one.
bool is_attached_picture(const json& stream) {
  const json* d = member(stream, "disposition");
  if (!d) return false;
  const json* pic = member(*d, "attached_pic");
  return pic && pic->is_number_integer() && pic->get<std::int64_t>() == 1;
}

template <class Pred>
const json* first_stream(const json& root, Pred pred) {
  const json* streams = streams_of(root);
  if (!streams) return nullptr;
  for (const auto& s : *streams)
    if (pred(s)) return &s;
  return nullptr;
}

const json* first_of_type(const json& root, std::string_view type) {
  return first_stream(root, [&](const json& s) { return is_codec_type(s, type); });
}

// The first moving picture: a cover image stored as a video stream is not one.
const json* first_picture(const json& root) {
  return first_stream(root, [](const json& s) { return is_codec_type(s, "video") && !is_attached_picture(s); });
}

// The angle is accepted as a JSON number or as text.
std::optional<double> rotation_value(const json& entry) {
  const json* r = member(entry, "rotation");
  if (!r) return std::nullopt;
  if (r->is_number()) return r->get<double>();
  if (r->is_string()) return parse_number(r->get<std::string>());
  return std::nullopt;
}

// The first readable angle in the side data wins; the "rotate" tag is asked only when there is
// none. The result is 0, 90, 180 or 270.
std::uint16_t rotation_of(const json& stream) {
  std::optional<double> angle;
  if (const json* side = member(stream, "side_data_list"); side && side->is_array()) {
    for (const auto& entry : *side) {
      if ((angle = rotation_value(entry))) break;
    }
  }
  if (!angle) {
    if (const json* tags = member(stream, "tags")) angle = number_text_of(*tags, "rotate");
  }
  if (!angle || std::isnan(*angle)) return 0;
  double rounded = std::round(*angle);
  std::int64_t whole = 0;
  // Casting a double outside the 64-bit range is undefined behaviour, so larger values, infinity
  // included, are held at the limits. The bound is 2 to the power of 63.
  if (rounded >= 9.2233720368547758e18) whole = std::numeric_limits<std::int64_t>::max();
  else if (rounded <= -9.2233720368547758e18) whole = std::numeric_limits<std::int64_t>::min();
  else whole = static_cast<std::int64_t>(rounded);
  // The remainder keeps the sign in C++, so 360 is added before the second one: -90 gives -90,
  // then 270, and 450 gives 90, then 450, then 90.
  std::int64_t normalised = ((whole % 360) + 360) % 360;
  // An angle that is not a quarter turn, such as 45, counts as no rotation.
  return normalised % 90 == 0 ? static_cast<std::uint16_t>(normalised) : 0;
}

// A stream's width and height as shown: swapped by a quarter turn.
std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> shown_size_of(const json& stream) {
  auto width = u32_of(stream, "width");
  auto height = u32_of(stream, "height");
  // Both 90 and 270 leave 90 here, so 1920x1080 turned by -90 is shown as 1080x1920, while a half
  // turn keeps the sides.
  if (rotation_of(stream) % 180 == 90) std::swap(width, height);
  return {width, height};
}

// "4:3" gives about 1.333. Missing or malformed text and parts that are not positive, as in "0:1",
// give 1.0, square pixels.
double sample_aspect_ratio_of(const json& stream) {
  auto text = text_of(stream, "sample_aspect_ratio");
  if (!text) return 1.0;
  auto colon = text->find(':');
  if (colon == std::string::npos) return 1.0;
  auto n = parse_number(std::string_view(*text).substr(0, colon));
  auto m = parse_number(std::string_view(*text).substr(colon + 1));
  if (n && m && *n > 0 && *m > 0) return *n / *m;
  return 1.0;
}

std::string file_name_of(std::string_view path) {
  return std::filesystem::path(path).filename().string();
}

// An I/O error keeps its message in `io`, the other kinds in `text`.
std::string system_text(const error::AppError& e) {
  return e.kind == error::ErrorKind::Io ? e.io.message : e.text;
}

// ffprobe's JSON answer for the input that `input` names (its options, then its path).
error::Result<std::string> run_ffprobe_on(std::vector<std::string> input) {
  std::vector<std::string> args{"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams"};
  // The input goes last, behind the shared options, and brings any options of its own in front of
  // its path.
  args.insert(args.end(), std::make_move_iterator(input.begin()), std::make_move_iterator(input.end()));
  auto run = run_captured(config::assets::tool_path("ffprobe").string(), args, kProbeTimeoutMs);
  // An interrupted run is passed on unchanged, so callers can tell it from a probe that failed.
  if (!run && run.error() == kInterrupted) return error::fail(run.error());
  if (!run) return error::fail(error::ffprobe("failed to run ffprobe: " + system_text(run.error())));
  if (!run->success()) return error::fail(error::ffprobe("ffprobe failed: " + lossy_utf8(run->err)));
  return std::move(run->out);
}

// ffprobe's JSON answer for any path, without looking at the disk first.
error::Result<std::string> run_ffprobe(std::string_view path) { return run_ffprobe_on({path_arg(path)}); }

// The stored length of the peaks summary, when the peaks stage wrote one.
std::optional<std::int64_t> stored_duration_ms(std::string_view video_id) {
  std::ifstream in(config::artifacts::video_artifact_path(video_id, config::artifacts::ArtifactKind::PeaksSummary));
  if (!in) return std::nullopt;
  // A summary that cannot be parsed counts as absent, and so does a length of 0 or less; the
  // caller then asks ffprobe.
  try {
    auto summary = json::parse(in);
    const json* ms = member(summary, "duration_ms");
    if (ms && ms->is_number_integer() && ms->get<std::int64_t>() > 0) return ms->get<std::int64_t>();
  } catch (const json::exception&) {
  }
  return std::nullopt;
}

}  // namespace

error::Result<std::string> ffprobe_json(std::string_view path) {
  std::error_code ec;
  (void)std::filesystem::status(std::filesystem::path(path), ec);
  // Any error of the status call is reported as a missing file, not only a path that does not
  // exist.
  if (ec) return error::fail(error::not_found("File not found: " + std::string(path)));
  return run_ffprobe(path);
}

error::Result<ProbeInfo> probe_info(std::string_view path) {
  BROLVEK_TRY(answer, ffprobe_json(path));
  return parse_probe_info(*answer);
}

error::Result<ProbeInfo> probe_web_file(std::string_view url) {
  // The test is case-sensitive. It also ensures that the address does not begin with "-", so it
  // can be passed without path_arg.
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return error::fail(error::ffprobe("not a web address: " + std::string(url)));
  // The list holds http and https with the tcp and tls they run over, so what the address leads to
  // cannot make ffprobe open another protocol, such as a local file.
  BROLVEK_TRY(answer, run_ffprobe_on({"-protocol_whitelist", "http,https,tcp,tls", std::string(url)}));
  auto video = parse_probe_info(*answer);
  if (video) return video;
  // A sound file (the transcripts page takes one) has its length and nothing else.
  auto sound = parse_media_probe(*answer, url);
  // When there is no sound either, the caller gets the error of the video parse, not that of the
  // second attempt.
  if (!sound) return video;
  ProbeInfo info;
  info.duration_secs = sound->duration_secs;
  return info;
}

// The stored length comes first because it saves a run of ffprobe. A result of 0 means unknown:
// the probe failed, or the file has no video stream.
std::int64_t video_duration_ms(std::string_view video_id, const std::filesystem::path& video_path) {
  if (auto stored = stored_duration_ms(video_id)) return *stored;
  auto answer = run_ffprobe(lossy_utf8(video_path.string()));
  if (!answer) return 0;
  auto info = parse_probe_info(*answer);
  if (!info) return 0;
  // Rounded to the nearest millisecond: 12.3456 seconds become 12346. The checks below keep the
  // cast within its defined range.
  double ms = std::round(info->duration_secs * 1000.0);
  if (std::isnan(ms)) return 0;
  if (ms >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

// Tells from packet times whether a file plays correctly without edit lists: the pictures must be
// stored in the order shown, nothing of the picture may be hidden, and the sound must start
// together with it. Whatever cannot be judged gives false.
bool parse_fits_plain_index(std::string_view answer) {
  // A millisecond or two of priming left before the sound cannot be heard.
  constexpr double kTolerance = 0.002;
  auto root = parse_answer(answer);
  if (!root) return false;
  const json* video = first_picture(*root);
  const json* audio = first_of_type(*root, "audio");
  const json* packets = member(*root, "packets");
  if (!video || !packets || !packets->is_array()) return false;
  const auto index_of = [](const json& stream) { return u32_of(stream, "index"); };
  // The earliest shown picture, the latest one so far, the earliest audible sound and the end of
  // the last discarded sound packet, in seconds. Each stays empty until a packet supplies it.
  std::optional<double> picture, last_picture, sound, priming_end;
  for (const auto& packet : *packets) {
    const auto stream = u32_of(packet, "stream_index");
    const auto pts = number_text_of(packet, "pts_time");
    // Packets without a finite time or a stream index are passed over, since they cannot be
    // placed.
    if (!stream || !pts || !std::isfinite(*pts)) continue;
    // ffprobe puts a "D" in the flags of a packet whose decoded data is to be thrown away.
    const bool discarded = text_of(packet, "flags").value_or("").find('D') != std::string::npos;
    // Packets arrive in stored order, so picture times 0, 0.033, 0.067 pass while 0, 0.133, 0.067
    // fail at the third.
    if (stream == index_of(*video)) {
      // A hidden lead-in, or a picture shown before one stored ahead of it.
      if (discarded || (last_picture && *pts < *last_picture)) return false;
      last_picture = *pts;
      picture = std::min(picture.value_or(*pts), *pts);
    } else if (audio && stream == index_of(*audio)) {
      if (discarded) {
        // The end of a priming packet is its time plus its duration: one at -0.021 lasting 0.021
        // ends at 0, right where sound starting at 0 begins. A missing duration counts as 0.
        priming_end = std::max(priming_end.value_or(*pts), *pts + number_text_of(packet, "duration_time").value_or(0.0));
      } else {
        sound = std::min(sound.value_or(*pts), *pts);
      }
    }
  }
  if (!picture) return false;
  // A file without sound has nothing to line up, so the picture checks above are enough.
  if (!audio) return true;
  // Priming that reaches past the start of the sound overlaps it: an end at 0.010 with sound from
  // 0 exceeds the tolerance and fails.
  if (!sound || (priming_end && *priming_end > *sound + kTolerance)) return false;
  // Sound at 0.001 against a picture at 0 passes; at 0.005 it fails.
  return std::abs(*sound - *picture) <= kTolerance;
}

bool fits_plain_index(const std::filesystem::path& path) {
  // The read interval stops after 240 packets, so a long file costs no more than a short one and
  // the verdict rests on the opening. The entries asked for are those that parse_fits_plain_index
  // reads.
  const std::vector<std::string> args{"-v", "quiet", "-print_format", "json", "-read_intervals", "%+#240",
                                      "-show_entries", "stream=index,codec_type:stream_disposition=attached_pic:packet=stream_index,pts_time,duration_time,flags",
                                      path_arg(lossy_utf8(path.string()))};
  auto run = run_captured(config::assets::tool_path("ffprobe").string(), args, kProbeTimeoutMs);
  // A probe that fails or times out also gives false, so the caller keeps the edit lists.
  return run && run->success() && parse_fits_plain_index(run->out);
}

// "30000/1001" gives about 29.97 and "25" gives 25. A denominator of 0, as in "0/0", gives none.
std::optional<double> parse_frame_rate(std::string_view rate) {
  auto slash = rate.find('/');
  // Exactly one slash makes a fraction; with none, the text is read as a plain number at the end.
  if (slash != std::string_view::npos && rate.find('/', slash + 1) == std::string_view::npos) {
    auto num = parse_number(rate.substr(0, slash));
    auto den = parse_number(rate.substr(slash + 1));
    if (num && den && *den > 0) return *num / *den;
    return std::nullopt;
  }
  if (slash != std::string_view::npos) return std::nullopt;  // three or more parts
  return parse_number(rate);
}

namespace {

// `video` must be a stream of `root`; the callers differ only in how they choose it.
ProbeInfo probe_info_of(const json& root, const json& video) {
  const json& format = format_of(root);
  ProbeInfo info;
  info.video_codec = text_of(video, "codec_name").value_or("");
  if (const json* audio = first_of_type(root, "audio")) info.audio_codec = text_of(*audio, "codec_name").value_or("");
  info.color_transfer = text_of(video, "color_transfer").value_or("");
  if (auto rate = text_of(video, "r_frame_rate")) info.fps = parse_frame_rate(*rate).value_or(0.0);
  // The container's length is preferred, the stream's own fills in, and 0 stands for unknown.
  info.duration_secs = number_text_of(format, "duration").or_else([&] { return number_text_of(video, "duration"); }).value_or(0.0);
  // Kept apart from the container's length so that early_picture_end_s can compare the two. Only a
  // finite, positive value is stored.
  if (auto own = number_text_of(video, "duration"); own && std::isfinite(*own) && *own > 0) info.video_duration_secs = *own;
  info.sample_aspect_ratio = sample_aspect_ratio_of(video);
  if (auto start = number_text_of(format, "start_time"); start && std::isfinite(*start)) info.start_time = *start;
  auto [width, height] = shown_size_of(video);
  info.width = width.value_or(0);
  info.height = height.value_or(0);
  info.rotation = rotation_of(video);
  return info;
}

}  // namespace

// Takes the first video stream even when it is a cover image, so a song with cover art succeeds
// here with the size of the cover, where parse_footage_probe reports no video stream.
error::Result<ProbeInfo> parse_probe_info(std::string_view answer) {
  BROLVEK_TRY(root, parse_answer(answer));
  const json* video = first_of_type(*root, "video");
  if (!video) return error::fail(error::no_video_stream());
  return probe_info_of(*root, *video);
}

error::Result<ProbeInfo> parse_footage_probe(std::string_view answer) {
  BROLVEK_TRY(root, parse_answer(answer));
  const json* video = first_picture(*root);
  if (!video) return error::fail(error::no_video_stream());
  return probe_info_of(*root, *video);
}

// Requires sound and treats the picture as optional: a song with cover art has `has_video` false
// and no width, height or frame rate.
error::Result<MediaProbe> parse_media_probe(std::string_view answer, std::string_view path) {
  BROLVEK_TRY(root, parse_answer(answer));
  const json* audio = first_of_type(*root, "audio");
  if (!audio) return error::fail(error::no_audio_stream());
  const json* picture = first_picture(*root);
  const json& format = format_of(*root);

  MediaProbe probe;
  probe.path = std::string(path);
  probe.file_name = file_name_of(path);
  probe.duration_secs = number_text_of(format, "duration").or_else([&] { return number_text_of(*audio, "duration"); }).value_or(0.0);
  probe.has_video = picture != nullptr;
  if (picture) {
    // Left optional instead of being set to 0, so unknown sizes reach the JSON as null.
    std::tie(probe.width, probe.height) = shown_size_of(*picture);
    if (auto rate = text_of(*picture, "r_frame_rate")) probe.fps = parse_frame_rate(*rate);
  }
  if (auto size = text_of(format, "size")) probe.file_size_bytes = parse_u64(*size).value_or(0);
  probe.format_name = text_of(format, "format_name").value_or("");
  return probe;
}

// The stream is chosen as in parse_probe_info, cover images included. Unknown sizes and rates
// become 0.
error::Result<VideoProbe> parse_video_probe(std::string_view answer, std::string_view path) {
  BROLVEK_TRY(root, parse_answer(answer));
  const json* video = first_of_type(*root, "video");
  if (!video) return error::fail(error::no_video_stream());
  const json& format = format_of(*root);

  VideoProbe probe;
  probe.path = std::string(path);
  probe.file_name = file_name_of(path);
  probe.duration_secs = number_text_of(format, "duration").or_else([&] { return number_text_of(*video, "duration"); }).value_or(0.0);
  auto [width, height] = shown_size_of(*video);
  probe.width = width.value_or(0);
  probe.height = height.value_or(0);
  if (auto rate = text_of(*video, "r_frame_rate")) probe.fps = parse_frame_rate(*rate).value_or(0.0);
  if (auto size = text_of(format, "size")) probe.file_size_bytes = parse_u64(*size).value_or(0);
  probe.format_name = text_of(format, "format_name").value_or("");
  return probe;
}

std::optional<double> early_picture_end_s(const ProbeInfo& info) {
  // Half a second of difference is tolerated: a picture of 58.0 in a file of 60.0 gives 58.0, one
  // of 59.7 gives none. A picture length of 0 counts as unknown.
  if (info.video_duration_secs > 0 && info.video_duration_secs < info.duration_secs - 0.5)
    return info.video_duration_secs;
  return std::nullopt;
}

nlohmann::ordered_json to_json(const VideoProbe& probe) {
  // An ordered object writes its keys in the order they are added below.
  nlohmann::ordered_json out;
  out["path"] = probe.path;
  out["file_name"] = probe.file_name;
  out["duration_secs"] = probe.duration_secs;
  out["width"] = probe.width;
  out["height"] = probe.height;
  out["fps"] = probe.fps;
  out["file_size_bytes"] = probe.file_size_bytes;
  out["format_name"] = probe.format_name;
  return out;
}

namespace {

// Writes an unknown value as null, so the key is present in the object either way.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const MediaProbe& probe) {
  nlohmann::ordered_json out;
  out["path"] = probe.path;
  out["file_name"] = probe.file_name;
  out["duration_secs"] = probe.duration_secs;
  out["has_video"] = probe.has_video;
  out["width"] = or_null(probe.width);
  out["height"] = or_null(probe.height);
  out["fps"] = or_null(probe.fps);
  out["file_size_bytes"] = probe.file_size_bytes;
  out["format_name"] = probe.format_name;
  return out;
}

}  // namespace clients::ffmpeg
