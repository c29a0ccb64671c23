/*
 * Decides whether a Full HD render is cut from a taller master or from the proxy. The stage entry
 * looks for clips without an output file, resolves the proxy and calls the fetch, which tries the
 * local source or its download, then the cached copy, then a new download. Candidates are probed
 * and compared with the proxy's probe, and a match carries the offsets and frame rate the render
 * needs. An empty master is an ordinary answer; a Result error means a lookup, probe or download
 * failed.
 */
#include "pipeline/master.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "clients/ffmpeg_args.hpp"
#include "clients/ffmpeg_tool.hpp"
#include "config/assets.hpp"
#include "config/cancel.hpp"
#include "error/try.hpp"
#include "pipeline/files.hpp"
#include "pipeline/link.hpp"
#include "pipeline/source.hpp"
#include "store/clip.hpp"
#include "store/video.hpp"

namespace pipeline::master {

namespace {

using clients::ffmpeg::lossy_utf8;

using files::remove_quietly;
std::string text_of(const fs::path& path) { return files::text(path); }

std::uint32_t even(std::uint64_t side) { return static_cast<std::uint32_t>(side & ~std::uint64_t{1}); }

// Saturates because converting an out-of-range double to an integer is undefined. The negated test
// also sends NaN to 0.
std::uint32_t to_u32(double value) {
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// The cached link master, checked against the proxy. Answers the master, or
// none with `retry` set when the file should be fetched again.
struct CachedOutcome {
  std::optional<MasterSource> master;
  bool fetch_again = false;
};

// An unreadable file, or one whose length does not match, is deleted and fetched again: the cache
// name holds the video id but not the range, so a copy cut for another stretch turns up here.
// Other mismatches keep the file and end in HD without another download.
CachedOutcome check_cached(std::string_view video_id, const fs::path& cached, const ProbeInfo& proxy) {
  auto info = clients::ffmpeg::probe_info(text_of(cached));
  if (!info) {
    remove_quietly(cached);
    return {std::nullopt, true};
  }
  auto checked = check_master(cached, false, *info, proxy, 0, 0);
  if (auto* master = std::get_if<MasterSource>(&checked)) return {std::move(*master), false};
  auto mismatch = std::get<MasterMismatch>(checked);
  if (mismatch == MasterMismatch::Shorter || mismatch == MasterMismatch::Length) {
    remove_quietly(cached);
    return {std::nullopt, true};
  }
  fmt::print(stderr, "master: {}: cached download is {} — rendering HD\n", video_id, mismatch_text(mismatch));
  return {std::nullopt, false};
}

}  // namespace

std::string_view mismatch_text(MasterMismatch mismatch) {
  switch (mismatch) {
    case MasterMismatch::NotTaller: return "no taller than the proxy";
    case MasterMismatch::AspectRatio: return "a different aspect ratio than the proxy";
    case MasterMismatch::Shorter: return "shorter than the proxy's window";
    case MasterMismatch::Length: return "a different length than the proxy";
    case MasterMismatch::Hdr: return "HDR (the proxy is tone-mapped; the render graph is not)";
    case MasterMismatch::NonSquarePixels: return "non-square pixels";
    case MasterMismatch::UnreadableDimensions: return "unreadable dimensions";
  }
  return "unreadable dimensions";
}

std::variant<MasterSource, MasterMismatch> check_master(fs::path path, bool is_original, const ProbeInfo& master,
                                                        const ProbeInfo& proxy, double seek_offset,
                                                        double window_start) {
  // Keeps the ratio divisions below from dividing by zero.
  if (master.width == 0 || master.height == 0 || proxy.width == 0 || proxy.height == 0)
    return MasterMismatch::UnreadableDimensions;
  // A master has to be about a tenth taller than the proxy: against 720 lines, 1080 pass and 720
  // do not.
  if (1.1 * proxy.height > static_cast<double>(master.height)) return MasterMismatch::NotTaller;
  if (std::abs(master.sample_aspect_ratio - 1.0) > 0.01) return MasterMismatch::NonSquarePixels;
  double master_ratio = static_cast<double>(master.width) / master.height;
  double proxy_ratio = static_cast<double>(proxy.width) / proxy.height;
  // The 2% margin absorbs sides rounded to whole pixels: 854x480 gives 1.779 against 1.778 for
  // 1920x1080, while 1440x1080 gives 1.333 and fails.
  if (std::abs(master_ratio / proxy_ratio - 1.0) > 0.02) return MasterMismatch::AspectRatio;
  if (master.color_transfer == "arib-std-b67" || master.color_transfer == "smpte2084") return MasterMismatch::Hdr;
  // A duration of 0 counts as unknown and skips both length tests.
  if (master.duration_secs > 0 && proxy.duration_secs > 0) {
    // With a 600 s master and a window from 100 s, 500 s remain: a 400 s proxy fits inside an
    // original, a 502 s one is Shorter.
    double remaining = master.duration_secs - window_start;
    if (proxy.duration_secs - 1 > remaining) return MasterMismatch::Shorter;
    // The short side has returned above, so this catches a download that runs more than a second
    // past the proxy.
    if (!is_original && std::abs(remaining - proxy.duration_secs) > 1) return MasterMismatch::Length;
  }
  std::optional<std::string> rate;
  // A 60 fps master against a 30 fps proxy gets "30"; 29.97 against 30 is within the margin and
  // leaves the rate empty.
  if (master.fps > 0 && proxy.fps > 0 && std::abs(master.fps - proxy.fps) > 0.5) rate = format_frame_rate(proxy.fps);
  return MasterSource{std::move(path), std::move(rate), master.width, master.height, seek_offset, window_start};
}

std::optional<MasterSource> check_master_or_log(std::string_view video_id, fs::path path, bool is_original,
                                                const ProbeInfo& master, const ProbeInfo& proxy, double seek_offset,
                                                double window_start) {
  auto checked = check_master(std::move(path), is_original, master, proxy, seek_offset, window_start);
  if (auto* found = std::get_if<MasterSource>(&checked)) return std::move(*found);
  fmt::print(stderr, "master: {}: the source is {} — rendering HD\n", video_id,
             mismatch_text(std::get<MasterMismatch>(checked)));
  return std::nullopt;
}

// Scales by the longer side, multiplying before dividing in 64 bits so the product cannot
// overflow: 3840x2160 becomes 1920x1080. For 4000x3 the short side computes to 1, evens to 0 and
// is raised to 2.
std::pair<std::uint32_t, std::uint32_t> fit_within_1920(std::uint32_t width, std::uint32_t height) {
  std::uint64_t w = width < 3 ? 2 : width;
  std::uint64_t h = height < 3 ? 2 : height;
  std::uint64_t longest = std::max(w, h);
  if (longest <= 1920) return {even(w), even(h)};
  auto scaled = [&](std::uint64_t side) {
    std::uint32_t s = even(side * 1920 / longest);
    return s < 3 ? 2u : s;
  };
  return {scaled(w), scaled(h)};
}

// Tries a whole rate first, then the form n*1000/1001. For 29.97, 1.001 * 29.97 rounds to 30 and
// 30000/1001 is 29.97003, within 0.005. 12.5 rounds to 13 both times, misses both tests and is
// printed as a decimal.
std::string format_frame_rate(double fps) {
  double whole = std::round(fps);
  if (whole >= 1 && std::abs(fps - whole) < 0.005) return std::to_string(to_u32(whole));
  double n = std::round(1.001 * fps);
  if (n >= 1 && std::abs(fps - n * 1000.0 / 1001.0) < 0.005)
    return fmt::format("{}/1001", static_cast<std::uint32_t>(to_u32(n) * 1000u));
  return fmt::format("{:.5f}", fps);
}

// In the link branch an unreadable or mismatched source download falls through silently to the
// cache; for a file source a failed probe ends the call with its error.
error::Result<FetchedMaster> fetch_master(db::Db& db, std::string_view video_id, double range_start,
                                          double range_end, const fs::path& proxy, const fs::path& masters_dir,
                                          const fs::path& downloads_dir, const ProgressFn* progress,
                                          const std::optional<ProbeInfo>& proxy_stand_in) {
  BROLVEK_TRY(source, store::video::source_info(db, video_id));
  BROLVEK_TRY(proxy_info, proxy_stand_in ? error::Result<ProbeInfo>(*proxy_stand_in)
                              : clients::ffmpeg::probe_info(text_of(proxy)));
  auto window = source::trim_window(range_start, range_end, source->duration_secs.value_or(0));
  // The source file as the master is on the proxy's timeline from the window's start.
  const double start = window ? window->start_secs : 0.0;

  if (source->source_type == "url") {
    // The link's download, when it is taller than the proxy, as a local file is.
    if (auto original = link::downloaded_video(downloads_dir, video_id))
      if (auto info = clients::ffmpeg::probe_info(text_of(*original))) {
        // The seek offset adds the file's own first timestamp: with a start_time of 1.4 and a
        // window from 100 it is 101.4, while window_start stays 100.
        auto checked = check_master(*original, true, *info, *proxy_info, info->start_time + start, start);
        if (auto* master = std::get_if<MasterSource>(&checked)) return FetchedMaster{std::move(*master), false};
      }
    fs::path cached = masters_dir / (std::string(video_id) + ".mp4");
    if (files::exists(cached)) {
      auto outcome = check_cached(video_id, cached, *proxy_info);
      if (!outcome.fetch_again) return FetchedMaster{std::move(outcome.master), false};
    }
    if (!progress || !*progress) return FetchedMaster{};
    std::optional<std::uint32_t> fps;
    if (proxy_info->fps > 0) fps = to_u32(std::ceil(proxy_info->fps));
    BROLVEK_TRY(downloaded, link::download_master(video_id, source->source_path, masters_dir, window, fps,
                                                  source->duration_secs.value_or(0), *progress));
    BROLVEK_TRY(info, clients::ffmpeg::probe_info(text_of(*downloaded)));
    auto master = check_master_or_log(video_id, *downloaded, false, *info, *proxy_info, 0, 0);
    // Leaves no rejected download on disk. The flag below is still true, since it reports that a
    // download ran and not how it turned out.
    if (!master) remove_quietly(*downloaded);
    return FetchedMaster{std::move(master), true};
  }
  if (source->source_type == "file") {
    fs::path original = source->source_path;
    if (!files::exists(original)) {
      fmt::print(stderr, "master: {}: the original file is gone — rendering HD\n", video_id);
      return FetchedMaster{};
    }
    BROLVEK_TRY(info, clients::ffmpeg::probe_info(text_of(original)));
    return FetchedMaster{check_master_or_log(video_id, original, true, *info, *proxy_info, info->start_time + start,
                                             start),
                         false};
  }
  return FetchedMaster{};
}

// The answer is about work done, not about a master: true when no clip lacks its file or the fetch
// needed no download, false after a download or a failure that was passed over. An empty clip list
// also counts as nothing missing.
error::Result<bool> run_fetch_master_stage(db::Db& db, std::string_view video_id, std::string_view job_id,
                                           const std::array<double, 2>& range, const fs::path& proxies_dir,
                                           const fs::path& masters_dir, const fs::path& downloads_dir,
                                           const ProgressFn& progress, const std::optional<ProbeInfo>& proxy_stand_in) {
  BROLVEK_TRY(clips, store::clip::list_for_job(db, job_id));
  bool any_missing = false;
  for (const auto& clip : *clips)
    if (!clip.output_path || !files::exists(*clip.output_path)) any_missing = true;
  if (!any_missing) return true;

  BROLVEK_TRY(proxy, source::resolve_proxy_path(db, video_id, proxies_dir));
  auto fetched =
      fetch_master(db, video_id, range[0], range[1], *proxy, masters_dir, downloads_dir, &progress, proxy_stand_in);
  if (fetched) return !fetched->downloaded;
  // A cancel has to stop the job, so it leaves as an error before the fallback to the proxy.
  if (config::cancel::is_cancelled()) return error::fail(fetched.error());
  // Recorded among the errors shown to the user; the clips render from the proxy.
  (void)error::user_message(fetched.error());
  fmt::print(stderr, "fetch_master: {} — rendering HD\n", error::display(fetched.error()));
  return false;
}

std::optional<ProbeInfo> try_probe_info(const fs::path& path) {
  auto info = clients::ffmpeg::probe_info(text_of(path));
  if (!info) return std::nullopt;
  return *info;
}

std::tuple<std::uint32_t, std::uint32_t, double> size_and_fps(const std::optional<ProbeInfo>& info) {
  if (!info) return {0, 0, 30.0};
  return {info->width, info->height, info->fps > 0 ? info->fps : 30.0};
}

std::tuple<std::uint32_t, std::uint32_t, double> probe_size_and_fps(const fs::path& path) {
  return size_and_fps(try_probe_info(path));
}

// The lock is dropped while ffmpeg runs, so a long measurement does not hold up callers asking for
// other paths; two callers may then measure the same file, and the later value is stored.
// volumedetect reports on the error stream, which is why err is parsed.
std::optional<double> mean_volume_db(const std::string& path) {
  static std::mutex mutex;
  static std::map<std::string, std::optional<double>> cache;
  {
    std::lock_guard lock(mutex);
    if (auto hit = cache.find(path); hit != cache.end()) return hit->second;
  }
  auto run = clients::ffmpeg::run_captured(
      config::assets::tool_path("ffmpeg").string(),
      {"-hide_banner", "-nostdin", "-i", clients::ffmpeg::path_arg(path), "-t", "60", "-map", "0:a", "-af",
       "volumedetect", "-f", "null", "-"},
      120'000);
  std::optional<double> value;
  if (run && run->success()) value = clients::ffmpeg::parse_mean_volume(lossy_utf8(run->err));
  // Only a measurement is remembered: a failure (no sound yet, a tool still
  // downloading, a file being replaced) is measured again next time.
  if (!value) return value;
  std::lock_guard lock(mutex);
  cache[path] = value;
  return value;
}

}  // namespace pipeline::master
