#pragma once
// What a media file holds, from one ffprobe run with JSON output. Running and
// parsing are separate so that every caller shares the same parsers.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "json/record.hpp"

namespace clients::ffmpeg {

// The pipeline's probe of one file, taken from its first video stream. Sizes
// here and in the probes below are as shown: a phone video stored landscape
// with a 90 or 270 degree rotation is reported upright, as every player and
// ffmpeg's own decoding (which applies the rotation) present it.
struct ProbeInfo {
  std::string video_codec;
  std::string audio_codec;
  std::string color_transfer;
  double fps = 0;
  double duration_secs = 0;
  double video_duration_secs = 0;  // the picture's own length; 0 when the file does not say
  double sample_aspect_ratio = 1.0;
  double start_time = 0;
  std::uint32_t width = 0;  // as shown, before the aspect ratio
  std::uint32_t height = 0;
  std::uint16_t rotation = 0;  // 0, 90, 180 or 270; already applied to the size
  bool operator==(const ProbeInfo&) const = default;
};

// Any file with sound, with or without a picture.
struct MediaProbe {
  std::string path;
  std::string file_name;
  double duration_secs = 0;
  bool has_video = false;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<double> fps;
  std::uint64_t file_size_bytes = 0;
  std::string format_name;
  bool operator==(const MediaProbe&) const = default;
};

// A video file the user picked.
struct VideoProbe {
  std::string path;
  std::string file_name;
  double duration_secs = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0;
  std::uint64_t file_size_bytes = 0;
  std::string format_name;
  bool operator==(const VideoProbe&) const = default;
};

// The probes as the interface reads them. Their JSON forms are written by
// hand: a file's name need not be UTF-8, which the record writer refuses.
constexpr auto describe_json(const MediaProbe*) {
  using namespace json::record;
  using T = MediaProbe;
  return record<T>("MediaProbe", field("path", &T::path), field("file_name", &T::file_name),
                   field("duration_secs", &T::duration_secs), field("has_video", &T::has_video), field("width", &T::width),
                   field("height", &T::height), field("fps", &T::fps), field("file_size_bytes", &T::file_size_bytes),
                   field("format_name", &T::format_name));
}
constexpr auto describe_json(const VideoProbe*) {
  using namespace json::record;
  using T = VideoProbe;
  return record<T>("VideoProbe", field("path", &T::path), field("file_name", &T::file_name),
                   field("duration_secs", &T::duration_secs), field("width", &T::width), field("height", &T::height),
                   field("fps", &T::fps), field("file_size_bytes", &T::file_size_bytes),
                   field("format_name", &T::format_name));
}
nlohmann::ordered_json to_json(const MediaProbe& probe);
nlohmann::ordered_json to_json(const VideoProbe& probe);

// ffprobe's longest run before it counts as hung and is killed.
inline constexpr int kProbeTimeoutMs = 30'000;

// The raw JSON answer of ffprobe for an existing file.
error::Result<std::string> ffprobe_json(std::string_view path);
error::Result<ProbeInfo> probe_info(std::string_view path);
// Where the picture ends when it stops clearly (over half a second) before
// the file does, as in a short recording joined to a longer sound track.
std::optional<double> early_picture_end_s(const ProbeInfo& info);

// The same for a video file on the web (http or https only, no other
// protocol ffmpeg knows), read as far as its header. A sound file gives its
// length alone (no picture: size and rate 0).
error::Result<ProbeInfo> probe_web_file(std::string_view url);

error::Result<ProbeInfo> parse_probe_info(std::string_view answer);
// The same from the first moving picture: an album's cover image stored as a
// video stream is not one (NoVideoStream when there is none).
error::Result<ProbeInfo> parse_footage_probe(std::string_view answer);
error::Result<MediaProbe> parse_media_probe(std::string_view answer, std::string_view path);
error::Result<VideoProbe> parse_video_probe(std::string_view answer, std::string_view path);

// Whether a copy of a file keeps its timing without edit lists: its picture
// and sound start together, nothing is hidden before the start (a copy
// trimmed mid-group keeps such frames; at most whole packets of encoder
// priming before the sound), and its pictures are stored in the order they
// are shown, so no composition offsets are needed either. Read from its
// first packets; false when unsure.
bool fits_plain_index(const std::filesystem::path& path);
// The same from ffprobe's JSON answer with the streams' codec_type and the
// packets' stream_index, pts_time, duration_time and flags, in file order.
bool parse_fits_plain_index(std::string_view answer);

// "30000/1001" -> 29.97, "25" -> 25, "0/0" -> none.
std::optional<double> parse_frame_rate(std::string_view rate);

// A video's length in ms: the stored peaks summary when it has one, else a
// probe; 0 when neither tells.
std::int64_t video_duration_ms(std::string_view video_id, const std::filesystem::path& video_path);

}  // namespace clients::ffmpeg
