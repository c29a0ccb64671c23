#include "pipeline/source.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "clients/ffmpeg_probe.hpp"
#include "clients/ffmpeg_tool.hpp"
#include "clients/ffmpeg_run.hpp"
#include "config/cancel.hpp"
#include "error/try.hpp"
#include "pipeline/files.hpp"
#include "pipeline/link.hpp"
#include "pipeline/media_check.hpp"
#include "store/video.hpp"

namespace pipeline::source {

namespace {

using clients::ffmpeg::EncoderBackend;
using clients::ffmpeg::EncoderChoice;
using clients::ffmpeg::PreviewIndex;

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

using files::create_dirs;
using files::remove_quietly;
std::string text_of(const fs::path& path) { return files::text(path); }

using media_check::probe;

// The job's own runs: a cancel of the job kills them.
const ToolRuns& job_runs() {
  static const ToolRuns runs{
      [](const clients::ffmpeg::Args& args, double duration_secs, const ProgressFn& progress) {
        return clients::ffmpeg_run::run_ffmpeg(args, duration_secs, progress);
      },
      config::cancel::is_cancelled};
  return runs;
}

// One transcode, retried once with libx264 when a hardware encoder fails and
// nobody asked the run to stop.
error::Result<void> transcode(const ToolRuns& tools, const EncoderChoice& choice, const ProbeInfo& info, const fs::path& source,
                              const fs::path& work, const std::optional<TrimWindow>& window, PreviewIndex index,
                              double duration_secs, const ProgressFn& progress) {
  bool tonemap = false;
  if (is_hdr(info)) {
    if (choice.tonemap)
      tonemap = true;
    else
      fmt::print(stderr, "source_prep: HDR source ({}) but zscale/tonemap unavailable; proxy colors may be off\n",
                 info.color_transfer);
  }
  auto params = source_prep_params(info, choice.gpu_scale, tonemap);
  // Only the software encoder is known to store its pictures in the order they are shown.
  const auto own_index = choice.backend == EncoderBackend::Software ? index : PreviewIndex::Edited;
  auto first = tools.run(clients::ffmpeg::proxy_args(text_of(source), text_of(work), choice.backend, params, window, own_index),
                         duration_secs, progress);
  if (first || choice.backend == EncoderBackend::Software || tools.stopped()) return first;
  fmt::print(stderr, "source_prep: {} transcode failed ({}); retrying with software\n",
             clients::ffmpeg::encoder_name(choice.backend), error::display(first.error()));
  auto software = source_prep_params(info, false, tonemap);
  return tools.run(clients::ffmpeg::proxy_args(text_of(source), text_of(work), EncoderBackend::Software, software, window, index),
                   duration_secs, progress);
}

// How long the proxy of `info` cut to `window` should last: the window,
// ending at the source's end; 0 when nothing is known.
double expected_length(const ProbeInfo& info, const std::optional<TrimWindow>& window) {
  if (!window) return std::max(info.duration_secs, 0.0);
  if (info.duration_secs > 0) return std::max(0.0, std::min(window->duration_secs, info.duration_secs - window->start_secs));
  return window->duration_secs;
}

}  // namespace

std::optional<ProbeInfo> proxy_stand_in(const ProbeInfo& source, const std::optional<TrimWindow>& window) {
  const auto params = source_prep_params(source, false, false);
  std::uint32_t width = 0;
  const auto [end, ec] = std::from_chars(params.width.data(), params.width.data() + params.width.size(), width);
  if (ec != std::errc{} || end != params.width.data() + params.width.size() || width == 0) return std::nullopt;
  ProbeInfo proxy;
  proxy.video_codec = "h264";
  proxy.audio_codec = source.audio_codec.empty() ? std::string() : "aac";
  proxy.width = width;
  proxy.height = params.height;
  proxy.fps = params.fps_capped ? params.max_fps : (source.fps > 0 ? source.fps : 30.0);
  proxy.duration_secs = expected_length(source, window);
  proxy.video_duration_secs = proxy.duration_secs;
  return proxy;
}

namespace {

// The made file's length as probed, when it lasts as long as expected.
error::Result<double> check_length(const fs::path& made, double expected_secs) {
  // A source cut short inside (its index intact) ends its proxy early
  // without any tool failing.
  const media_check::Length length{expected_secs, std::max(1.0, 0.01 * expected_secs)};
  BROLVEK_TRY(info, probe(made));
  if (!length.admits(info->duration_secs)) {
    return error::fail(error::ffmpeg(fmt::format(
        "the prepared video lasts {:.1f} s of the {:.1f} s expected: the source is truncated or corrupt",
        info->duration_secs, expected_secs)));
  }
  return info->duration_secs;
}

error::Result<void> check_decodes(const fs::path& made, double duration_secs) {
  auto decoded = media_check::decodes(made, duration_secs);
  if (decoded || decoded.error().kind != error::ErrorKind::Ffmpeg) return decoded;
  return error::fail(error::ffmpeg(
      fmt::format("the prepared video does not decode ({}): the source is corrupt", decoded.error().text)));
}

// The copy or transcode into a work file of this run, checked, then renamed
// onto the proxy's name; a failed or cancelled run removes its work file.
// `choose` gives the encoder choice; it is only asked when a transcode is needed.
error::Result<fs::path> make_proxy_in(const ToolRuns& tools, const std::function<EncoderChoice()>& choose,
                                      const ProgressFn& progress, std::string_view video_id, const fs::path& source,
                                      const fs::path& proxies_dir, const fs::path& work_dir,
                                      const std::optional<TrimWindow>& window, bool copy_hdr = true) {
  BROLVEK_TRY_VOID(create_dirs(proxies_dir));
  BROLVEK_TRY_VOID(create_dirs(work_dir));
  BROLVEK_TRY(info, probe(source));
  fs::path target = proxy_path(proxies_dir, video_id);
  fs::path work = files::run_work_file(work_dir, video_id, "part.mp4");
  double duration = window ? window->duration_secs : info->duration_secs;
  const auto index = !window && clients::ffmpeg::fits_plain_index(source) ? PreviewIndex::Plain : PreviewIndex::Edited;

  const double expected = expected_length(*info, window);
  auto into_work = [&]() -> error::Result<void> {
    if (can_stream_copy(*info) && (copy_hdr || !is_hdr(*info))) {
      auto copied =
          tools.run(clients::ffmpeg::trim_copy_args(text_of(source), text_of(work), window, index), duration, progress);
      if (copied) {
        BROLVEK_TRY(length, check_length(work, expected));
        // A copy carries a damaged stretch of the source over as it is; a
        // transcode decodes past it into a proxy every later step can read.
        copied = check_decodes(work, *length);
        if (copied) return {};
      }
      // A file that claims H.264 and AAC can still refuse to be copied into
      // MP4; a transcode makes the proxy anyway.
      if (tools.stopped()) return copied;
      fmt::print(stderr, "source_prep: stream copy failed ({}); transcoding instead\n",
                 error::display(copied.error()));
    }
    BROLVEK_TRY_VOID(transcode(tools, choose(), *info, source, work, window, index, duration, progress));
    return check_output(work, expected);
  };
  auto made = into_work();
  if (made) made = files::rename_over(work, target);
  if (!made) {
    remove_quietly(work);
    return error::fail(made.error());
  }
  return target;
}

error::Result<fs::path> make_proxy(const std::function<EncoderChoice()>& choose, const ProgressFn& progress,
                                   std::string_view video_id, const fs::path& source, const fs::path& proxies_dir,
                                   const std::optional<TrimWindow>& window, bool copy_hdr = true) {
  return make_proxy_in(job_runs(), choose, progress, video_id, source, proxies_dir, proxies_dir, window, copy_hdr);
}

// Whether a proxy an earlier run left is still whole: one cut short by a full
// disk or a kill is removed and made again. Its length is not held against
// this run's range: a proxy serves every later run of its video. A stop asked
// meanwhile is an error.
error::Result<bool> still_whole(const fs::path& proxy) {
  if (!files::exists(proxy)) return false;
  auto checked = check_output(proxy, 0);
  if (checked) return true;
  if (config::cancel::is_cancelled()) return error::fail(checked.error());
  fmt::print(stderr, "source_prep: {} is not whole and is made again\n", text_of(proxy.filename()));
  remove_quietly(proxy);
  return false;
}

// A proxy an earlier run left that still serves: the one in the proxies
// folder, or the one an older version recorded for a link under another name.
error::Result<std::optional<fs::path>> kept_proxy(const store::video::VideoSource& source, std::string_view video_id,
                                                  const fs::path& proxies_dir) {
  std::vector<fs::path> candidates{proxy_path(proxies_dir, video_id)};
  if (source.source_type == "url" && source.local_path && fs::path(*source.local_path).parent_path() == proxies_dir)
    candidates.emplace_back(*source.local_path);
  for (const auto& proxy : candidates) {
    BROLVEK_TRY(kept, still_whole(proxy));
    if (*kept) return proxy;
  }
  return std::nullopt;
}

// The link's whole download: the one an earlier run left when it is still
// whole, else a new one, checked to last the link's length when that is known.
error::Result<fs::path> link_download(const store::video::VideoSource& source, std::string_view video_id,
                                      const fs::path& downloads_dir, std::uint32_t max_height,
                                      const ProgressFn& progress) {
  if (auto earlier = link::downloaded_video(downloads_dir, video_id)) {
    BROLVEK_TRY(kept, still_whole(*earlier));
    if (*kept) return *earlier;
  }
  auto downloaded = link::download_video_source(progress, video_id, source.source_path, downloads_dir, max_height,
                                                source.duration_secs.value_or(0));
  if (!downloaded) return downloaded;
  if (auto checked = check_output(*downloaded, std::max(source.duration_secs.value_or(0), 0.0)); !checked) {
    remove_quietly(*downloaded);
    return error::fail(checked.error());
  }
  return downloaded;
}

}  // namespace

std::optional<TrimWindow> trim_window(double range_start, double range_end, double duration_secs) {
  double s = std::isnan(range_start) ? 0.0 : std::max(range_start, 0.0);
  if (duration_secs > 0) {
    double e = std::min(range_end, duration_secs);
    double length = e - s;
    if (!(length > 0.5)) return std::nullopt;
    if (s <= 0.5 && e >= duration_secs - 0.5) return std::nullopt;
    return TrimWindow{s, length};
  }
  double length = range_end - s;
  if (!(length > 0.5)) return std::nullopt;
  return TrimWindow{s, length};
}

std::int64_t window_offset_ms(const std::optional<TrimWindow>& window) {
  if (!window) return 0;
  double ms = std::round(window->start_secs * 1000.0);  // halves away from zero
  if (std::isnan(ms)) return 0;
  if (ms >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

bool can_stream_copy(const ProbeInfo& probe) {
  return equals_ascii_nocase(probe.video_codec, "h264") && equals_ascii_nocase(probe.audio_codec, "aac") &&
         probe.height <= 720;
}

bool is_hdr(const ProbeInfo& probe) {
  return probe.color_transfer == "arib-std-b67" || probe.color_transfer == "smpte2084";
}

ProxyParams source_prep_params(const ProbeInfo& probe, bool gpu_scale, bool hdr_tonemap) {
  // A phone video stored landscape with a rotation is shown portrait; ffmpeg
  // rotates before the scale filter, so the target follows the shown picture.
  const auto w = probe.width, h = probe.height;
  ProxyParams params;
  params.height = std::min<std::uint32_t>(std::max<std::uint32_t>(h, 2), 720) & ~1u;
  if (w != 0 && h != 0) {
    std::uint64_t width = static_cast<std::uint64_t>(params.height) * w / h;
    params.width = std::to_string(width < 3 ? 2 : width & ~std::uint64_t{1});
  } else {
    params.width = "-2";
  }
  double fps = probe.fps;
  params.fps_capped = fps > 30.5;
  if (params.fps_capped || !(fps > 0)) fps = 30;
  params.keyframe_interval = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(fps * 0.5)));
  params.max_fps = 30;
  params.video_kbps = 3000;
  params.gpu_scale = gpu_scale;
  params.hdr_tonemap = hdr_tonemap;
  return params;
}

error::Result<fs::path> prepare_source(const ProgressFn& progress, std::string_view video_id, const fs::path& source,
                                       const fs::path& proxies_dir, const std::optional<TrimWindow>& window) {
  return make_proxy(clients::ffmpeg::encoder_choice, progress, video_id, source, proxies_dir, window);
}

error::Result<fs::path> prepare_source_with(const EncoderChoice& choice, const ProgressFn& progress,
                                            std::string_view video_id, const fs::path& source,
                                            const fs::path& proxies_dir, const std::optional<TrimWindow>& window) {
  return make_proxy([&] { return choice; }, progress, video_id, source, proxies_dir, window);
}

error::Result<fs::path> prepare_source_in(const ToolRuns& tools, const ProgressFn& progress, std::string_view video_id,
                                          const fs::path& source, const fs::path& proxies_dir,
                                          const fs::path& work_dir, const std::optional<TrimWindow>& window) {
  return make_proxy_in(tools, clients::ffmpeg::encoder_choice, progress, video_id, source, proxies_dir, work_dir,
                       window);
}

error::Result<void> check_output(const fs::path& made, double expected_secs) {
  BROLVEK_TRY(length, check_length(made, expected_secs));
  return check_decodes(made, *length);
}

bool is_playable_video(const fs::path& path) {
  auto info = probe(path);
  return info && info->duration_secs > 0;
}

bool is_playable_media(const fs::path& path) {
  auto answer = clients::ffmpeg::ffprobe_json(text_of(path));
  if (!answer) return false;
  auto media = clients::ffmpeg::parse_media_probe(*answer, text_of(path));
  return media && media->duration_secs > 0;
}

void cleanup_audio_files(const fs::path& audio_dir, std::string_view video_id) {
  for (const char* suffix : {".audio.wav", ".peaks.wav"}) {
    fs::path path = audio_dir / (std::string(video_id) + suffix);
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      fmt::print(stderr, "cleanup: failed to remove {}: {}\n", text_of(path), ec.message());
  }
}

fs::path proxy_path(const fs::path& proxies_dir, std::string_view video_id) {
  return proxies_dir / (std::string(video_id) + ".mp4");
}

error::Result<fs::path> resolve_proxy_path(db::Db& db, std::string_view video_id, const fs::path& proxies_dir) {
  BROLVEK_TRY(source, store::video::source_info(db, video_id));
  if (source->local_path && files::exists(*source->local_path)) return fs::path(*source->local_path);
  return proxy_path(proxies_dir, video_id);
}

std::optional<fs::path> original_file(const store::video::VideoSource& video, std::string_view video_id,
                                      const fs::path& downloads_dir) {
  if (video.source_type == "file") return fs::path(video.source_path);
  if (video.source_type == "url") return link::downloaded_video(downloads_dir, video_id);
  return std::nullopt;
}

std::uint32_t link_height(domain::pipeline_config::RenderQuality quality) {
  return quality == domain::pipeline_config::RenderQuality::FullHd ? 1080 : 720;
}

error::Result<std::optional<fs::path>> fetch_link_original(db::Db& db, std::string_view video_id,
                                                           const fs::path& proxies_dir, const fs::path& downloads_dir,
                                                           std::uint32_t max_height, const ProgressFn& progress) {
  BROLVEK_TRY(source, store::video::source_info(db, video_id));
  if (source->source_type != "url") return std::nullopt;
  BROLVEK_TRY(kept, kept_proxy(*source, video_id, proxies_dir));
  if (*kept) return std::nullopt;
  BROLVEK_TRY(downloaded, link_download(*source, video_id, downloads_dir, max_height, progress));
  return std::move(*downloaded);
}

error::Result<bool> run_source_prep(db::Db& db, std::string_view video_id, const std::array<double, 2>& range,
                                    const fs::path& proxies_dir, const fs::path& downloads_dir,
                                    std::uint32_t link_height, const ProgressFn& progress) {
  BROLVEK_TRY(source, store::video::source_info(db, video_id));
  if (source->source_type != "file" && source->source_type != "url")
    return error::fail(error::internal(fmt::format("unknown source type: {}", source->source_type)));
  auto window = trim_window(range[0], range[1], source->duration_secs.value_or(0));

  BROLVEK_TRY(kept, kept_proxy(*source, video_id, proxies_dir));
  if (*kept) {
    BROLVEK_TRY_VOID(store::video::set_local_path(db, video_id, text_of(**kept)));
    return true;
  }
  const bool link = source->source_type == "url";
  BROLVEK_TRY(original, link ? link_download(*source, video_id, downloads_dir, link_height, progress)
                             : error::Result<fs::path>(fs::path(source->source_path)));
  // A site may offer an HDR picture that would otherwise be copied: its proxy is tone-mapped.
  BROLVEK_TRY(made, make_proxy(clients::ffmpeg::encoder_choice, progress, video_id, *original, proxies_dir, window, !link));
  BROLVEK_TRY_VOID(store::video::set_local_path(db, video_id, text_of(*made)));
  return false;
}

error::Result<bool> run_fetch_media(db::Db& db, std::string_view video_id, const fs::path& media_dir,
                                    const ProgressFn& progress) {
  BROLVEK_TRY(source, store::video::source_info(db, video_id));
  if (source->source_type == "url") {
    if (source->local_path && files::exists(*source->local_path) && is_playable_media(*source->local_path)) return true;
    BROLVEK_TRY(made, link::download_audio_source(progress, video_id, source->source_path, media_dir,
                                                  source->duration_secs.value_or(0)));
    BROLVEK_TRY_VOID(store::video::set_local_path(db, video_id, text_of(*made)));
    return false;
  }
  if (source->source_type == "file") {
    fs::path file = source->local_path ? fs::path(*source->local_path) : fs::path(source->source_path);
    if (files::exists(file)) return true;
    return error::fail(error::not_found(fmt::format("File not found: {}", text_of(file))));
  }
  return error::fail(error::internal(fmt::format("unknown source type: {}", source->source_type)));
}

}  // namespace pipeline::source
