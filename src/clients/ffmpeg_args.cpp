/*
 * Builds ffmpeg argument lists for previews, proxies, imports, audio extraction and frame
 * analysis, and reads times and volume back from ffmpeg's text output. Nothing here starts a
 * process or keeps state: each builder returns a fresh list, and each reader returns nullopt for
 * text it cannot use. The order of the arguments carries meaning, because ffmpeg applies an option
 * to the next input or output named after it; moving a flag across "-i" changes what it does. The
 * encoder backend chosen by the caller steers the decoder, filter and codec flags, which have to
 * agree with one another.
 */
#include "clients/ffmpeg_args.hpp"
#include "clients/ffmpeg_frames.hpp"

#include <fmt/core.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "clients/ffmpeg_tool.hpp"

namespace clients::ffmpeg {

namespace {

// The views may point into temporaries such as a secs3 result. Those live until the call ends, and
// by then each item has its own element in the list.
void append(Args& args, std::initializer_list<std::string_view> items) {
  for (auto item : items) args.emplace_back(item);
}

void append(Args& args, const Args& more) { args.insert(args.end(), more.begin(), more.end()); }

// The tail of every list that writes a media file: progress on stdout for the
// tool runner, no statistics on stderr, overwrite, then the output.
void append_output_tail(Args& args, std::string_view output) {
  append(args, {"-progress", "pipe:1", "-nostats", "-y"});
  args.push_back(path_arg(output));
}

// Gives the shortest digits that read back as the same value, with no exponent, so 0.00001 does
// not become "1e-05". The template keeps a float a float: 0.3f gives "0.3", where widening it to
// double first would give 0.30000001192092896. The buffer holds the longest fixed form of a
// double, which is well under 400 characters.
template <class T>
std::string shortest_fixed(T value) {
  std::array<char, 512> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  if (ec != std::errc{}) return fmt::format("{}", value);
  return std::string(buf.data(), end);
}

// Zero leaves the flag out, and ffmpeg picks the thread count. The flag must come before "-i" to
// reach the decoder.
Args decoder_threads_args(std::uint32_t threads) {
  if (threads == 0) return {};
  return {"-threads", std::to_string(threads)};
}

// The fps step comes first so that dropped frames are never scaled. The picture is forced to a
// square whatever its shape: rate 5 and size 640 give "fps=5,scale=640:640".
std::string frames_filter(float rate, std::uint32_t size) {
  return fmt::format("fps={},scale={}:{}", shortest(rate), size, size);
}

// Shared by the builders that stream bare frames to stdout. Raw video has no headers, so the
// reader must cut it by the size and pixel format asked for here: width * height * 3 bytes a frame
// for rgb24, width * height for gray. "-ss" stands before "-i" so that ffmpeg seeks rather than
// decoding everything up to the start.
Args frame_args(std::string_view input, const std::string& filter, std::string_view pix_fmt,
                const std::optional<TrimWindow>& window, std::uint32_t decoder_threads, bool skip_deblocking = false) {
  Args args;
  append(args, {"-hide_banner", "-nostdin", "-loglevel", "error", "-hwaccel", "auto"});
  append(args, decoder_threads_args(decoder_threads));
  if (skip_deblocking) append(args, {"-skip_loop_filter", "all", "-flags2", "fast"});
  if (window) append(args, {"-ss", secs3(window->start_secs)});
  append(args, {"-i", path_arg(input)});
  if (window) append(args, {"-t", secs3(window->duration_secs)});
  append(args, {"-an", "-vf", filter, "-f", "rawvideo", "-pix_fmt", pix_fmt, "pipe:1"});
  return args;
}

}  // namespace

// Software leaves the switch and takes the return below it, as in the other backend switches here.
std::string_view encoder_name(EncoderBackend backend) {
  switch (backend) {
    case EncoderBackend::Nvenc: return "h264_nvenc";
    case EncoderBackend::Qsv: return "h264_qsv";
    case EncoderBackend::Amf: return "h264_amf";
    case EncoderBackend::VideoToolbox: return "h264_videotoolbox";
    case EncoderBackend::Software: break;
  }
  return "libx264";
}

// nullopt means the backend has no GPU scaler, and proxy_filter_chain then falls back to the CPU
// "scale" filter.
std::optional<std::string_view> gpu_scale_filter(EncoderBackend backend) {
  switch (backend) {
    case EncoderBackend::Nvenc: return "scale_cuda";
    case EncoderBackend::Qsv: return "scale_qsv";
    case EncoderBackend::Amf: return "vpp_amf";
    case EncoderBackend::VideoToolbox: return "scale_vt";
    case EncoderBackend::Software: break;
  }
  return std::nullopt;
}

// With frames_on_gpu the output format flag keeps decoded pictures in GPU memory, where CPU
// filters such as "scale" or "zscale" cannot read them. Pass true only when the filter chain runs
// on the same GPU. Software gets no flags for either value.
Args hwaccel_args(EncoderBackend backend, bool frames_on_gpu) {
  switch (backend) {
    case EncoderBackend::Nvenc:
      return frames_on_gpu ? Args{"-hwaccel", "cuda", "-hwaccel_output_format", "cuda"} : Args{"-hwaccel", "auto"};
    case EncoderBackend::Qsv:
      return frames_on_gpu ? Args{"-hwaccel", "qsv", "-hwaccel_output_format", "qsv"} : Args{"-hwaccel", "auto"};
    case EncoderBackend::Amf:
      return frames_on_gpu ? Args{"-hwaccel", "d3d11va", "-hwaccel_output_format", "d3d11"} : Args{"-hwaccel", "auto"};
    case EncoderBackend::VideoToolbox:
      return frames_on_gpu ? Args{"-hwaccel", "videotoolbox", "-hwaccel_output_format", "videotoolbox"}
                           : Args{"-hwaccel", "videotoolbox"};
    case EncoderBackend::Software: break;
  }
  return {};
}

Args encoder_speed_args(EncoderBackend backend) {
  switch (backend) {
    case EncoderBackend::Nvenc: return {"-preset", "p1"};
    case EncoderBackend::Qsv: return {"-preset", "veryfast"};
    case EncoderBackend::Amf: return {"-quality", "speed"};
    case EncoderBackend::VideoToolbox: return {};
    case EncoderBackend::Software: break;
  }
  return {"-preset", "veryfast"};
}

// Differs from encoder_speed_args for Software alone, which drops from "veryfast" to "ultrafast":
// a larger loss in quality per bit for a quicker proxy.
Args proxy_speed_args(EncoderBackend backend) {
  if (backend == EncoderBackend::Software) return {"-preset", "ultrafast"};
  return encoder_speed_args(backend);
}

// Both are 8-bit 4:2:0; nv12 interleaves the two colour planes, the layout Quick Sync works with.
std::string_view pixel_format(EncoderBackend backend) {
  return backend == EncoderBackend::Qsv ? "nv12" : "yuv420p";
}

// Rounds to whole milliseconds: 12.3456 becomes "12.346".
std::string secs3(double secs) { return fmt::format("{:.3f}", secs); }
std::string shortest(float value) { return shortest_fixed(value); }
std::string shortest(double value) { return shortest_fixed(value); }

// A name such as "-clip.mp4" would be read as an option, so it becomes "file:-clip.mp4". Other
// paths pass unchanged.
std::string path_arg(std::string_view path) {
  if (path.starts_with('-')) return fmt::format("file:{}", path);
  return std::string(path);
}

// ---- transcode and trim ----

namespace {

// The preview's index first, its samples stored a second of each stream at a
// time. Interleaved packet by packet, every sample of a long preview is its
// own chunk, and a 2-hour file carries a 6 MB index the page reads whole
// before it shows anything; in one-second chunks it is a third of that. Only
// the order in the file changes: every packet keeps its time.
//
// A plain index has no edit lists: the web view rebuilds its whole sample
// table for each edited track, which doubles the time to open a long preview.
// The sound's priming packets (wholly before zero; the edit list hid them)
// are left out, so the first sound kept plays at zero, and pictures decoded
// out of order keep their times through negative composition offsets.
Args preview_mux_args(const std::optional<TrimWindow>& window, PreviewIndex index) {
  // A window keeps the edit lists even when a plain index is asked for: a copied cut can begin at
  // a keyframe before the wanted start, and an edit list can hide that lead-in. The chunk duration
  // is in microseconds, so 1000000 is one second.
  if (index == PreviewIndex::Edited || window) return {"-chunk_duration", "1000000", "-movflags", "+faststart"};
  // The drop test is true for a packet that ends at or before zero: pts -1024 with duration 1024
  // sums to 0 and goes, pts 0 sums to 1024 and stays. The backslash keeps the comma from ending
  // the filter's entry in the "-bsf" list.
  return {"-bsf:a", "noise=drop=lte(pts+duration\\,0)", "-use_editlist", "0", "-chunk_duration", "1000000",
          "-movflags", "+faststart+negative_cts_offsets"};
}

}  // namespace

// Copies packets without encoding, so the cut is quick but its video can only begin at a keyframe.
// The "?" in the audio map lets a silent video through, while an input without a picture fails.
Args trim_copy_args(std::string_view input, std::string_view output, const std::optional<TrimWindow>& window,
                    PreviewIndex index) {
  Args args{"-hide_banner", "-nostdin"};
  if (window) append(args, {"-ss", secs3(window->start_secs)});
  append(args, {"-i", path_arg(input)});
  if (window) append(args, {"-t", secs3(window->duration_secs)});
  // Only the first picture and the first sound: a subtitle, data or
  // attachment stream that MP4 cannot hold would otherwise fail the copy.
  append(args, {"-map", "0:v:0", "-map", "0:a:0?", "-c", "copy"});
  append(args, preview_mux_args(window, index));
  append_output_tail(args, output);
  return args;
}

// Tone mapping is tested first and wins over gpu_scale, because the zscale chain needs frames in
// system memory. A GPU scale asked of a backend without such a filter ends in the plain CPU scale.
std::string proxy_filter_chain(EncoderBackend backend, const ProxyParams& params) {
  std::string chain;
  auto gpu_filter = gpu_scale_filter(backend);
  if (params.hdr_tonemap) {
    // The tonemap filter works on linear light in floating point, hence the first conversion; the
    // last zscale returns to BT.709 in TV range and sets the size on the way.
    chain = fmt::format(
        "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
        "zscale=w={}:h={}:t=bt709:m=bt709:r=tv,format=yuv420p",
        params.width, params.height);
  } else if (params.gpu_scale && gpu_filter) {
    chain = fmt::format("{}=w={}:h={}", *gpu_filter, params.width, params.height);
  } else {
    chain = fmt::format("scale=w={}:h={}", params.width, params.height);
  }
  // Put in front so that frames over the cap are dropped before the costly steps: 1280x720 capped
  // at 30 on Software gives "fps=30,scale=w=1280:h=720".
  if (params.fps_capped) chain = fmt::format("fps={},{}", params.max_fps, chain);
  return chain;
}

Args proxy_args(std::string_view input, std::string_view output, EncoderBackend backend, const ProxyParams& params,
                const std::optional<TrimWindow>& window, PreviewIndex index) {
  Args args{"-hide_banner", "-nostdin"};
  // Must match the choice in proxy_filter_chain: frames stay on the GPU only when its GPU scaler
  // will read them. Software asked for a GPU scale still agrees, as it gets no flags here and the
  // CPU filter there.
  append(args, hwaccel_args(backend, params.gpu_scale && !params.hdr_tonemap));
  if (window) append(args, {"-ss", secs3(window->start_secs)});
  append(args, {"-i", path_arg(input)});
  append(args, {"-vf", proxy_filter_chain(backend, params)});
  if (window) append(args, {"-t", secs3(window->duration_secs)});
  append(args, {"-c:v", encoder_name(backend)});
  append(args, proxy_speed_args(backend));
  // The interval counts frames, not seconds: 30 means a keyframe at least once a second at 30 fps.
  append(args, {"-g", std::to_string(params.keyframe_interval)});
  append(args, {"-b:v", fmt::format("{}k", params.video_kbps)});
  append(args, {"-c:a", "aac", "-b:a", "128k"});
  append(args, preview_mux_args(window, index));
  append_output_tail(args, output);
  return args;
}

// The audio map has no "?", so an input without sound fails instead of yielding an empty file.
Args audio_trim_copy_args(std::string_view input, std::string_view output, double start_secs, double duration_secs) {
  Args args{"-hide_banner", "-nostdin", "-ss", secs3(start_secs), "-i", path_arg(input), "-t", secs3(duration_secs)};
  append(args, {"-map", "0:a:0", "-c", "copy"});
  append_output_tail(args, output);
  return args;
}

Args import_transcode_args(std::string_view input, std::string_view output, double start_secs, double duration_secs,
                           EncoderBackend backend, std::uint32_t video_kbps) {
  Args args{"-hide_banner", "-nostdin"};
  // Frames come back to system memory, since "-pix_fmt" below may have to convert them there.
  // Unlike the preview builders, this one keeps every audio track.
  append(args, hwaccel_args(backend, false));
  append(args, {"-ss", secs3(start_secs), "-i", path_arg(input), "-t", secs3(duration_secs)});
  append(args, {"-map", "0:v:0", "-map", "0:a?", "-c:v", encoder_name(backend)});
  append(args, encoder_speed_args(backend));
  append(args, {"-pix_fmt", pixel_format(backend), "-b:v", fmt::format("{}k", video_kbps)});
  append(args, {"-c:a", "aac", "-b:a", "160k", "-movflags", "+faststart"});
  append_output_tail(args, output);
  return args;
}

// ---- analysis ----

Args scene_detect_args(std::string_view input, float threshold, std::uint32_t height, const std::optional<MsRange>& range,
                       std::uint32_t decoder_threads) {
  Args args{"-hide_banner", "-nostdin"};
  if (range) {
    double start = static_cast<double>(range->start_ms) / 1000.0;
    // An end at or before the start gives length 0 instead of a negative or wrapped one. A range
    // of 1500 to 4000 ms becomes "-ss 1.500 -t 2.500". Seeking on the input restarts timestamps
    // near zero, so times found in a range count from its start.
    double length = range->end_ms > range->start_ms ? static_cast<double>(range->end_ms - range->start_ms) / 1000.0 : 0.0;
    append(args, {"-ss", secs3(start), "-t", secs3(length)});
  }
  append(args, decoder_threads_args(decoder_threads));
  append(args, {"-skip_loop_filter", "all", "-flags2", "fast", "-i", path_arg(input), "-an", "-vf"});
  // Only frames whose scene score exceeds the threshold reach showinfo, which logs a "pts_time:"
  // for each, the form parse_pts_time reads. It logs at info level, so this list must not lower
  // the log level. The -2 keeps the aspect ratio with an even width.
  args.push_back(fmt::format("scale=-2:{}:flags=neighbor,select='gt(scene\\,{})',showinfo", height, shortest(threshold)));
  append(args, {"-f", "null", "-"});
  return args;
}

// A complete set of flags for one mono 16-bit output. They bind to the path that ends them, so
// several sets can follow one input.
Args wav_output_args(std::uint32_t rate, std::string_view output) {
  return {"-map", "0:a:0", "-vn", "-ac", "1", "-ar", std::to_string(rate), "-c:a", "pcm_s16le", path_arg(output)};
}

Args extract_audio_args(std::string_view input, std::string_view speech_output, std::string_view peaks_output) {
  return extract_audio_args(input, std::nullopt, speech_output, peaks_output);
}

Args extract_audio_args(std::string_view input, const std::optional<TrimWindow>& window,
                        std::string_view speech_output, std::string_view peaks_output) {
  Args args{"-hide_banner", "-nostdin", "-progress", "pipe:1", "-nostats", "-y"};
  // "-t" stands before "-i" here so that the window bounds both outputs; after the input it would
  // limit only the first. One decode then feeds the 16 kHz and the 48 kHz file.
  if (window) append(args, {"-ss", secs3(window->start_secs), "-t", secs3(window->duration_secs)});
  append(args, {"-i", path_arg(input)});
  append(args, wav_output_args(16000, speech_output));
  append(args, wav_output_args(48000, peaks_output));
  return args;
}

Args face_frames_args(std::string_view input, float rate, std::uint32_t size, std::uint32_t decoder_threads) {
  return frame_args(input, frames_filter(rate, size), "rgb24", std::nullopt, decoder_threads);
}

Args face_frames_window_args(std::string_view input, float rate, std::uint32_t size, double start_secs, double length_secs,
                             std::uint32_t decoder_threads) {
  return frame_args(input, frames_filter(rate, size), "rgb24", TrimWindow{start_secs, length_secs}, decoder_threads);
}

Args face_frames_sized_args(std::string_view input, float rate, std::uint32_t width, std::uint32_t height,
                            const std::optional<TrimWindow>& window, std::uint32_t decoder_threads) {
  // The frames are shrunk to a third or less: the decoder's deblocking would not show.
  return frame_args(input, fmt::format("fps={},scale={}:{}:flags=area", shortest(rate), width, height), "rgb24",
                    window, decoder_threads, true);
}

Args asd_crop_frames_args(std::string_view input, float rate, std::uint32_t size, std::uint32_t decoder_threads) {
  return frame_args(input, frames_filter(rate, size), "gray", std::nullopt, decoder_threads);
}

Args asd_crop_frames_window_args(std::string_view input, float rate, std::uint32_t size, double start_secs,
                                 double length_secs, std::uint32_t decoder_threads) {
  return frame_args(input, frames_filter(rate, size), "gray", TrimWindow{start_secs, length_secs}, decoder_threads);
}

// Writes bare samples with no WAV header: 16000 mono samples of 2 bytes are 32000 bytes a second,
// so 2.5 s should bring about 80000 bytes.
Args asd_audio_args(std::string_view input, double start_secs, double length_secs) {
  Args args{"-hide_banner", "-nostdin", "-loglevel", "error", "-ss", secs3(start_secs), "-i", path_arg(input),
            "-t", secs3(length_secs)};
  append(args, {"-map", "0:a:0", "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", "-f", "s16le", "pipe:1"});
  return args;
}

Args filmstrip_strip_args(std::string_view input, double start_secs, double length_secs, double interval_secs,
                          std::uint32_t height, bool keyframes_only, std::string_view output_pattern) {
  Args args{"-hide_banner", "-nostdin", "-nostats", "-loglevel", "info"};
  // Non-key packets are dropped by the demuxer where it can, and by the decoder otherwise.
  // Pictures may then lie further apart than interval_secs.
  if (keyframes_only) append(args, {"-discard:v", "nokey", "-skip_frame", "nokey"});
  const auto step = shortest(interval_secs);
  // Keeps the first frame of each interval. With a step of 2, a frame at 1.9 is still in interval
  // 0 like the one chosen at 0, and the frame at 2.0 opens interval 1. isnan admits the very first
  // frame, when nothing has been selected yet. Passthrough stops ffmpeg from repeating pictures to
  // fill the gaps, and showinfo needs the info log level set above.
  append(args, {"-ss", secs3(start_secs), "-t", secs3(length_secs), "-i", path_arg(input), "-an", "-sn", "-dn", "-vf",
                fmt::format("select='isnan(prev_selected_t)+gt(floor(t/{0}),floor(prev_selected_t/{0}))',showinfo,"
                            "scale=-2:{1}",
                            step, height),
                "-fps_mode", "passthrough", "-q:v", "5", "-y", path_arg(output_pattern)});
  return args;
}

// ---- readers ----

std::optional<std::uint64_t> parse_out_time_us(std::string_view line) {
  line = trim_blanks(line);
  constexpr std::string_view key = "out_time_us=";
  if (!line.starts_with(key)) return std::nullopt;
  auto rest = trim_blanks(line.substr(key.size()));
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // The whole rest must be digits: "out_time_us=2500000" gives 2500000, while "N/A", a negative
  // time or a number past 64 bits gives nullopt.
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc{} || ptr != rest.data() + rest.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_pts_time(std::string_view line) {
  constexpr std::string_view marker = "pts_time:";
  auto at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(at + marker.size());
  std::size_t len = 0, digits = 0, points = 0;
  // Takes the run of digits and points right after the marker, so "pts_time:1.5 pos:0" yields 1500
  // ms. A minus sign ends the run at once, which makes a negative time nullopt, as does "1.2.3"
  // with its two points.
  while (len < rest.size() && ((rest[len] >= '0' && rest[len] <= '9') || rest[len] == '.')) {
    (rest[len] == '.' ? points : digits)++;
    ++len;
  }
  if (digits == 0 || points > 1) return std::nullopt;
  double value = 0;
  auto run = rest.substr(0, len);
  auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), value, std::chars_format::fixed);
  if (ptr != run.data() + run.size()) return std::nullopt;
  // from_chars leaves the value untouched when out of range; strtod gives infinity for a huge
  // number and about zero for a tiny one.
  if (ec == std::errc::result_out_of_range) value = std::strtod(std::string(run).c_str(), nullptr);
  else if (ec != std::errc{}) return std::nullopt;
  double ms = std::floor(value * 1000.0);
  // The constant is 2^63, the first double past int64. Casting it or anything larger is undefined,
  // so the result is capped.
  if (ms >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ms);
}

std::optional<double> parse_mean_volume(std::string_view text) {
  constexpr std::string_view marker = "mean_volume:";
  auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(at + marker.size());
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto first = rest.find_first_not_of(ws);
  if (first == std::string_view::npos) return std::nullopt;
  rest = rest.substr(first);
  // Takes the one word after the marker and ignores the unit: "mean_volume: -23.4 dB" gives -23.4.
  auto word = rest.substr(0, rest.find_first_of(ws));
  // from_chars takes no leading "+": the sign is read here.
  bool negative = false;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    negative = word[0] == '-';
    word.remove_prefix(1);
  }
  // A second sign is refused here because from_chars accepts a minus itself and would read "+-5"
  // as -5.
  if (word.empty() || word[0] == '-' || word[0] == '+') return std::nullopt;
  double value = 0;
  // "inf" is a valid number to from_chars, so "-inf" comes back as negative infinity, not nullopt.
  auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value, std::chars_format::general);
  if (ptr != word.data() + word.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) value = std::strtod(std::string(word).c_str(), nullptr);
  else if (ec != std::errc{}) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace clients::ffmpeg
