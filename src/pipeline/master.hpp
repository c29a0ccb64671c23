#pragma once
// The Full HD master: for a file source the original file, for a link its
// download (its source file) when that is taller than the proxy, else a
// second download of at most 1080 lines kept in the masters cache
// ("{id}.mp4", cut to the run's stretch). A master is only used when it shows
// the proxy's picture on the proxy's timeline; otherwise clips render from
// the proxy ("rendering HD").
//
// Beside it, the small probes the render stage and the exports share: size and
// frame rate, a whole probe, and a song's mean loudness (cached per process).
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "clients/ffmpeg_probe.hpp"
#include "db/db.hpp"
#include "error/error.hpp"

namespace pipeline::master {

namespace fs = std::filesystem;
using clients::ffmpeg::ProbeInfo;
using ProgressFn = std::function<void(double)>;

// Why a master cannot stand in for the proxy.
enum class MasterMismatch { NotTaller, AspectRatio, Shorter, Length, Hdr, NonSquarePixels, UnreadableDimensions };
// Completes "the source is ...": "no taller than the proxy", ...
std::string_view mismatch_text(MasterMismatch mismatch);

// The master a render uses instead of the proxy.
struct MasterSource {
  fs::path path;
  std::optional<std::string> frame_rate;  // convert the master to the proxy's rate when they differ
  std::uint32_t width = 0;                // shown size, rotation applied
  std::uint32_t height = 0;
  double seek_offset = 0;   // where the proxy's stretch begins in the master file, seconds
  double window_start = 0;  // where it begins on the master's timeline, seconds
  bool operator==(const MasterSource&) const = default;
};

// `is_original`: the video's own file, which may run on past the proxy's stretch.
std::variant<MasterSource, MasterMismatch> check_master(fs::path path, bool is_original, const ProbeInfo& master,
                                                        const ProbeInfo& proxy, double seek_offset,
                                                        double window_start);
// The same; a mismatch writes "master: {id}: the source is {reason} — rendering HD".
std::optional<MasterSource> check_master_or_log(std::string_view video_id, fs::path path, bool is_original,
                                                const ProbeInfo& master, const ProbeInfo& proxy, double seek_offset,
                                                double window_start);

// The size fitted into a 1920-pixel box, both sides even and at least 2.
std::pair<std::uint32_t, std::uint32_t> fit_within_1920(std::uint32_t width, std::uint32_t height);
// 25 -> "25", 29.97 -> "30000/1001", 12.5 -> "12.50000".
std::string format_frame_rate(double fps);

struct FetchedMaster {
  std::optional<MasterSource> master;  // none: render from the proxy
  bool downloaded = false;             // this call ran the download
};

// Finds or fetches the master of a video for the run's [range_start, range_end].
// Without `progress` nothing is downloaded: only a cached master or the original serves.
// `proxy_stand_in`: what the proxy will be, checked against in place of `proxy`
// while that is not made yet.
error::Result<FetchedMaster> fetch_master(db::Db& db, std::string_view video_id, double range_start,
                                          double range_end, const fs::path& proxy, const fs::path& masters_dir,
                                          const fs::path& downloads_dir, const ProgressFn* progress,
                                          const std::optional<ProbeInfo>& proxy_stand_in = std::nullopt);

// The "fetch_master" stage of a Full HD job; answers whether it skipped. A
// failure that is not a cancel is shown to the user and the job goes on from
// the proxy.
error::Result<bool> run_fetch_master_stage(db::Db& db, std::string_view video_id, std::string_view job_id,
                                           const std::array<double, 2>& range, const fs::path& proxies_dir,
                                           const fs::path& masters_dir, const fs::path& downloads_dir,
                                           const ProgressFn& progress,
                                           const std::optional<ProbeInfo>& proxy_stand_in = std::nullopt);

// ---- probes of media files ----

// (0, 0, 30.0) on any failure; a rate not above 0 reads as 30.
std::tuple<std::uint32_t, std::uint32_t, double> probe_size_and_fps(const fs::path& path);
// The same of a probe already made (none: it failed).
std::tuple<std::uint32_t, std::uint32_t, double> size_and_fps(const std::optional<ProbeInfo>& info);
std::optional<ProbeInfo> try_probe_info(const fs::path& path);
// The mean volume of the first 60 s of sound in dB; a measurement is kept per
// path for the process's life, a failure is not (the next call measures again).
std::optional<double> mean_volume_db(const std::string& path);

}  // namespace pipeline::master
