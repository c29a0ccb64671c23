#pragma once
// Link downloads with yt-dlp: a link's sound for a transcription, its video
// downloaded whole (at most 720 lines for HD, 1080 for Full HD), which stands
// in for the source file of a local video, and a Full HD master of at most
// 1080 lines when that download is no taller than the proxy. A master is cut
// to the run's stretch by a stream copy ("{stem}.{run}.trim.mp4" until the
// final rename). A failed or cancelled download removes every file of its stem.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/ffmpeg_args.hpp"
#include "clients/ytdlp.hpp"
#include "error/error.hpp"

namespace pipeline::link {

namespace fs = std::filesystem;
using clients::ffmpeg::TrimWindow;
using ProgressFn = std::function<void(double)>;

// Every pipeline download: three attempts, 3 s before the first retry.
inline constexpr clients::ytdlp::RetryPolicy kRetry{std::chrono::milliseconds(3000), 3};
inline constexpr std::uint32_t kFragments = 4;

// Each download is bounded by `link_secs`, the link's whole length as its
// probe said (0 when unknown): clients::ytdlp::download_bound.
error::Result<fs::path> download_audio_source(const ProgressFn& progress, std::string_view video_id,
                                              std::string_view link, const fs::path& media_dir, double link_secs);
// The link's video, whole, as "{video_id}.{ext}" in `folder`.
error::Result<fs::path> download_video_source(const ProgressFn& progress, std::string_view video_id,
                                              std::string_view link, const fs::path& folder,
                                              std::uint32_t max_height, double link_secs);
// What download_video_source left in `folder`, when it is there.
std::optional<fs::path> downloaded_video(const fs::path& folder, std::string_view video_id);
error::Result<fs::path> download_master(std::string_view video_id, std::string_view link, const fs::path& masters_dir,
                                        const std::optional<TrimWindow>& window,
                                        std::optional<std::uint32_t> preferred_fps, double link_secs,
                                        const ProgressFn& progress);

// Runs yt-dlp with `args` (which name "{stem}.%(ext)s" in `folder`), stopped
// past `max_bytes`, finds the download and cuts it to the window into "{stem}.mp4".
error::Result<fs::path> run_download_and_trim(std::string_view stem, const fs::path& folder,
                                              const std::vector<std::string>& args,
                                              const std::optional<TrimWindow>& window, std::uint64_t max_bytes,
                                              const ProgressFn& progress);

// The file a download produced: "{stem}.{extension}", else the first entry whose
// name is the stem with one extension. YtDlp "Download finished but the
// downloaded file is missing." when there is none.
error::Result<fs::path> find_downloaded_file(const fs::path& folder, std::string_view stem,
                                             std::string_view extension);

// Deletes every entry of `folder` whose name starts with "{stem}."; failures are ignored.
void remove_stale_downloads(const fs::path& folder, std::string_view stem);

}  // namespace pipeline::link
