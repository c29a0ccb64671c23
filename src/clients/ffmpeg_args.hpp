#pragma once
// ffmpeg argument lists for transcoding, trimming and analysis, the per-encoder
// tables every encode uses, and the readers of values ffmpeg writes to its
// progress and log output. Everything here is pure: no I/O, no failure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace clients::ffmpeg {

using Args = std::vector<std::string>;

// The H.264 encoder families, in declaration order.
enum class EncoderBackend { Nvenc, Qsv, Amf, VideoToolbox, Software };

// "h264_nvenc" ... "libx264": a backend's identity outside this module.
std::string_view encoder_name(EncoderBackend backend);
// "scale_cuda", "scale_qsv", "vpp_amf", "scale_vt"; none for Software.
std::optional<std::string_view> gpu_scale_filter(EncoderBackend backend);
// Decoding arguments; `frames_on_gpu` keeps decoded frames in GPU memory.
Args hwaccel_args(EncoderBackend backend, bool frames_on_gpu);
// Speed options, placed right after "-c:v" and the encoder name.
Args encoder_speed_args(EncoderBackend backend);
// The same for the working proxy, which only the editor's preview and the
// picture analyses (at a few hundred lines) watch; clips render from the
// source: libx264 at "ultrafast" (0.6 of "veryfast"'s work), the hardware
// encoders as everywhere.
Args proxy_speed_args(EncoderBackend backend);
// "nv12" for Qsv, "yuv420p" for the others.
std::string_view pixel_format(EncoderBackend backend);

// Number formats shared by every list.
std::string secs3(double secs);         // 12.5 -> "12.500"
std::string shortest(float value);      // 0.3 -> "0.3", 8.0 -> "8", never an exponent
std::string shortest(double value);     // 2.0 -> "2"

// A path handed to ffmpeg as an input or output. ffmpeg reads an argument that
// begins with "-" as an option, so such a path is prefixed with "file:".
std::string path_arg(std::string_view path);

// ---- transcode and trim ----

struct TrimWindow {
  double start_secs = 0;
  double duration_secs = 0;
};

struct ProxyParams {
  std::string width;  // even decimal >= 2, or "-2" to keep the aspect ratio
  std::uint32_t height = 720;
  bool fps_capped = false;
  std::uint32_t max_fps = 30;
  std::uint32_t keyframe_interval = 60;
  std::uint32_t video_kbps = 2500;
  bool gpu_scale = false;
  bool hdr_tonemap = false;
};

// How a preview's tracks are timed. Edited: the muxer's edit lists carry
// every offset (a trimmed copy's lead-in, a stream that starts late, the
// sound's encoder priming). Plain: none, the priming packets left out, which
// a web view reads several times faster on a long file; only right for a
// whole file that fits it (see fits_plain_index), so a trimmed one is
// always edited.
enum class PreviewIndex { Edited, Plain };

Args trim_copy_args(std::string_view input, std::string_view output, const std::optional<TrimWindow>& window,
                    PreviewIndex index);
Args proxy_args(std::string_view input, std::string_view output, EncoderBackend backend, const ProxyParams& params,
                const std::optional<TrimWindow>& window, PreviewIndex index);
// The proxy's "-vf" chain on its own.
std::string proxy_filter_chain(EncoderBackend backend, const ProxyParams& params);
Args audio_trim_copy_args(std::string_view input, std::string_view output, double start_secs, double duration_secs);
Args import_transcode_args(std::string_view input, std::string_view output, double start_secs, double duration_secs,
                           EncoderBackend backend, std::uint32_t video_kbps);

// ---- analysis ----

// A span of source time in milliseconds.
struct MsRange {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

// The frame commands below take `decoder_threads`: how many threads the
// video decoder runs, 0 for ffmpeg's own choice (one a core and one more, up
// to 16). Each thread of a 1080p H.264 decoder holds about 7 MB of frames of
// its own, so decoders run side by side are given their share of the cores.
Args scene_detect_args(std::string_view input, float threshold, std::uint32_t height, const std::optional<MsRange>& range,
                       std::uint32_t decoder_threads);
Args wav_output_args(std::uint32_t rate, std::string_view output);
Args extract_audio_args(std::string_view input, std::string_view speech_output, std::string_view peaks_output);
// The same from the stretch of `input` a run keeps: "-ss" and "-t" on the
// input, so both files hold exactly that stretch.
Args extract_audio_args(std::string_view input, const std::optional<TrimWindow>& window,
                        std::string_view speech_output, std::string_view peaks_output);
Args face_frames_args(std::string_view input, float rate, std::uint32_t size, std::uint32_t decoder_threads);
Args face_frames_window_args(std::string_view input, float rate, std::uint32_t size, double start_secs, double length_secs,
                             std::uint32_t decoder_threads);
Args asd_crop_frames_args(std::string_view input, float rate, std::uint32_t size, std::uint32_t decoder_threads);
Args asd_crop_frames_window_args(std::string_view input, float rate, std::uint32_t size, double start_secs,
                                 double length_secs, std::uint32_t decoder_threads);
Args asd_audio_args(std::string_view input, double start_secs, double length_secs);
// The stills of a filmstrip in one run: over `length_secs` from `start_secs`,
// the first frame of every step of `interval_secs` (counted from the start),
// each logged by showinfo (its "pts_time:" from the start) and written as the
// next file of `output_pattern`. With `keyframes_only` the demuxer reads and
// the decoder decodes keyframes alone, so a long stretch costs little; a step
// without a keyframe then gets no still.
Args filmstrip_strip_args(std::string_view input, double start_secs, double length_secs, double interval_secs,
                          std::uint32_t height, bool keyframes_only, std::string_view output_pattern);

// ---- readers of ffmpeg output ----

// The number of an "out_time_us=" progress line (microseconds).
std::optional<std::uint64_t> parse_out_time_us(std::string_view line);
// The "pts_time:" of a showinfo line, in whole milliseconds (rounded down).
std::optional<std::int64_t> parse_pts_time(std::string_view line);
// The first "mean_volume:" value of a volumedetect log, in dB.
std::optional<double> parse_mean_volume(std::string_view text);

}  // namespace clients::ffmpeg
