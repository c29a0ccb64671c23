#pragma once
// Source preparation: the stretch of a source a run keeps, the working proxy
// (a stream copy or a transcode of at most 720 lines and 30 fps), the reuse
// tests for files an earlier run left behind, the proxy lookup of later
// stages, and the bodies of the "source_prep", "fetch_media" and "cleanup"
// stages.
//
// Cache files are named after the video id: "{id}.mp4" in the proxies folder
// is the working proxy, "{id}.{run}.part.mp4" the work file of one run until
// the final rename. The rename waits for the work file to pass check_output.
// A link is downloaded once, whole, into the downloads folder; from then on
// that download is the link's source file, as a local video's own file is.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "clients/ffmpeg_args.hpp"
#include "clients/ffmpeg_encoders.hpp"
#include "clients/ffmpeg_probe.hpp"
#include "db/db.hpp"
#include "domain/pipeline_config.hpp"
#include "error/error.hpp"
#include "store/video.hpp"

namespace pipeline::source {

namespace fs = std::filesystem;
using clients::ffmpeg::ProbeInfo;
using clients::ffmpeg::ProxyParams;
using clients::ffmpeg::TrimWindow;
using ProgressFn = std::function<void(double)>;

// The stretch of the source a run keeps, from its [start, end] range in seconds
// and the video's duration (0 or below when unknown); none when the run keeps
// the whole video or the stretch lasts at most half a second.
std::optional<TrimWindow> trim_window(double range_start, double range_end, double duration_secs);
// The shift between proxy time and source time: the window's start in whole
// milliseconds, 0 without a window.
std::int64_t window_offset_ms(const std::optional<TrimWindow>& window);

// H.264 with AAC sound and at most 720 lines as shown: copied, not transcoded.
// The copy keeps the source's rotation; every later step sees the picture as
// shown, because probes report that size and ffmpeg decodes it upright.
bool can_stream_copy(const ProbeInfo& probe);
// A transfer of "arib-std-b67" (HLG) or "smpte2084" (PQ).
bool is_hdr(const ProbeInfo& probe);
// The encode settings of a transcoded proxy, sized from the displayed picture.
ProxyParams source_prep_params(const ProbeInfo& probe, bool gpu_scale, bool hdr_tonemap);

// What probing the transcoded proxy of `source` cut to `window` will answer
// (size, frame rate, length), for the stages that read the source until the
// proxy is made; none when its size cannot be told.
std::optional<ProbeInfo> proxy_stand_in(const ProbeInfo& source, const std::optional<TrimWindow>& window);

// Makes "{video_id}.mp4" in `proxies_dir` from a local file, trimmed to the
// window, with the process's encoder choice.
error::Result<fs::path> prepare_source(const ProgressFn& progress, std::string_view video_id,
                                       const fs::path& source, const fs::path& proxies_dir,
                                       const std::optional<TrimWindow>& window);
// How a proxy's tool runs go: the job's runs, which a cancel of the job
// kills, or a background maker's own; `stopped` says a stop was asked.
struct ToolRuns {
  std::function<error::Result<void>(const clients::ffmpeg::Args&, double duration_secs, const ProgressFn&)> run;
  std::function<bool()> stopped;
};
// The same through `tools`, the work file in `work_dir` until it is renamed
// onto the proxy's name.
error::Result<fs::path> prepare_source_in(const ToolRuns& tools, const ProgressFn& progress, std::string_view video_id,
                                          const fs::path& source, const fs::path& proxies_dir,
                                          const fs::path& work_dir, const std::optional<TrimWindow>& window);
// The same with a given encoder choice.
error::Result<fs::path> prepare_source_with(const clients::ffmpeg::EncoderChoice& choice, const ProgressFn& progress,
                                            std::string_view video_id, const fs::path& source,
                                            const fs::path& proxies_dir, const std::optional<TrimWindow>& window);

// What a made proxy must show before it is recorded: a picture whose first,
// middle and last seconds decode, and at least `expected_secs` (less 1 s or
// 1%) of length when that is above 0. Ffmpeg "the prepared video lasts ..."
// when it falls short.
error::Result<void> check_output(const fs::path& made, double expected_secs);

// Reuse tests: the file probes with a picture (any media: with sound) and a
// length above 0. Every failure is a no.
bool is_playable_video(const fs::path& path);
bool is_playable_media(const fs::path& path);

// Removes "{id}.audio.wav" and "{id}.peaks.wav"; never fails.
void cleanup_audio_files(const fs::path& audio_dir, std::string_view video_id);

// The working proxy's name: "{id}.mp4" in `proxies_dir`.
fs::path proxy_path(const fs::path& proxies_dir, std::string_view video_id);

// The file a video's pictures and sound come from: a file source's own file,
// a link's whole download once it is made (none before).
std::optional<fs::path> original_file(const store::video::VideoSource& video, std::string_view video_id,
                                      const fs::path& downloads_dir);
// How tall a link's download may be: 1080 lines for Full HD, 720 for HD.
std::uint32_t link_height(domain::pipeline_config::RenderQuality quality);
// A link's source file for a run that has no proxy to read: a whole download
// an earlier run left, or one made now. None for a file source, or when a
// whole proxy is there.
error::Result<std::optional<fs::path>> fetch_link_original(db::Db& db, std::string_view video_id,
                                                           const fs::path& proxies_dir, const fs::path& downloads_dir,
                                                           std::uint32_t max_height, const ProgressFn& progress);

// The video's local path when that file exists, else proxy_path whether or
// not it exists.
error::Result<fs::path> resolve_proxy_path(db::Db& db, std::string_view video_id, const fs::path& proxies_dir);

// ---- Stage bodies; each answers whether it skipped ----

// "source_prep" of a Get Clips job: `range` is the run's [start, end] in
// seconds. The proxy is made from the source file (a link's download, made
// first at most `link_height` lines high when there is none).
error::Result<bool> run_source_prep(db::Db& db, std::string_view video_id, const std::array<double, 2>& range,
                                    const fs::path& proxies_dir, const fs::path& downloads_dir,
                                    std::uint32_t link_height, const ProgressFn& progress);
// "fetch_media" of a transcription: a link's sound into `media_dir`, or a check
// that the file is there.
error::Result<bool> run_fetch_media(db::Db& db, std::string_view video_id, const fs::path& media_dir,
                                    const ProgressFn& progress);

}  // namespace pipeline::source
