/*
 * Fetches a link's sound or video into a folder with yt-dlp and, when a window is given, cuts the
 * result with ffmpeg. Both video entry points pass through download_video to
 * run_download_and_trim, which clears the stem's old files, downloads, finds the file and trims
 * it; the audio path runs the same steps itself, without a trim. The only state shared between
 * calls is the folder, where files belong together by their "{stem}." prefix. Two downloads of one
 * stem into one folder must therefore not overlap, because each start deletes what the other has
 * written.
 */
#include "pipeline/link.hpp"

#include <system_error>

#include "clients/ffmpeg_tool.hpp"
#include "clients/ffmpeg_run.hpp"
#include "config/assets.hpp"
#include "error/try.hpp"
#include "pipeline/files.hpp"

namespace pipeline::link {

namespace {

using files::create_dirs;
std::string text_of(const fs::path& path) { return files::text(path); }

std::string output_template(const fs::path& folder, std::string_view stem) {
  // yt-dlp fills in the extension itself, so the final name is not known beforehand and
  // find_downloaded_file has to look for it.
  return text_of(folder / (std::string(stem) + ".%(ext)s"));
}

std::string ffmpeg_path() { return text_of(config::assets::tool_path("ffmpeg")); }

error::Result<fs::path> download_video(std::string_view video_id, std::string_view link, const fs::path& folder,
                                       std::uint32_t max_height, std::optional<std::uint32_t> fps,
                                       const std::optional<TrimWindow>& window, double link_secs,
                                       const ProgressFn& progress) {
  // Checked before anything is deleted: a refused link leaves an earlier download of this id in
  // place.
  BROLVEK_TRY_VOID(clients::ytdlp::check_link(link));
  auto args = clients::ytdlp::ytdlp_video_args(link, output_template(folder, video_id), max_height, fps,
                                                   kFragments, ffmpeg_path());
  // The bound comes from the whole link's length even with a window, since the arguments carry no
  // window and the cut happens only after the download.
  return run_download_and_trim(video_id, folder, args, window, clients::ytdlp::download_bound(link_secs), progress);
}

error::Result<fs::path> download_and_trim(std::string_view stem, const fs::path& folder,
                                          const std::vector<std::string>& args,
                                          const std::optional<TrimWindow>& window, std::uint64_t max_bytes,
                                          const ProgressFn& progress) {
  BROLVEK_TRY_VOID(clients::ytdlp::run_ytdlp(args, kRetry, progress, max_bytes));
  // "mp4" is a preference: the file may come back with another extension, and without a window it
  // is returned under that name.
  BROLVEK_TRY(path, find_downloaded_file(folder, stem, "mp4"));
  if (!window) return path;

  // The name starts with "{stem}.", so the caller's cleanup after a failed cut or rename removes
  // it too.
  fs::path trimmed = files::run_work_file(folder, stem, "trim.mp4");
  BROLVEK_TRY_VOID(clients::ffmpeg_run::run_ffmpeg(
      clients::ffmpeg::trim_copy_args(text_of(*path), text_of(trimmed), window, clients::ffmpeg::PreviewIndex::Edited),
      window->duration_secs, progress));
  std::error_code ec;
  // Removed explicitly because the rename replaces only "{stem}.mp4": a downloaded "{stem}.webm"
  // would otherwise stay beside the trimmed file.
  fs::remove(*path, ec);
  if (ec) return error::fail(error::io_errno(ec.value()));
  fs::path target = folder / (std::string(stem) + ".mp4");
  BROLVEK_TRY_VOID(files::rename_over(trimmed, target));
  return target;
}

}  // namespace

void remove_stale_downloads(const fs::path& folder, std::string_view stem) {
  // The dot keeps other ids apart: stem "ab" takes "ab.mp4" and "ab.mp4.part" but not "abc.mp4".
  std::string prefix = std::string(stem) + ".";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (it->path().filename().string().starts_with(prefix)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

error::Result<fs::path> find_downloaded_file(const fs::path& folder, std::string_view stem,
                                             std::string_view extension) {
  fs::path direct = folder / (std::string(stem) + "." + std::string(extension));
  if (files::exists(direct)) return direct;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return error::fail(error::io_errno(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return error::fail(error::io_errno(ec.value()));
    // "{stem}.webm" matches; the work files ("{stem}.{run}.trim.mp4", "{stem}.mp4.part") do not.
    if (it->path().stem() == stem) return it->path();
  }
  // A failed increment turns the iterator into the end iterator, which ends the loop before the
  // check inside it runs. This check keeps a read error from being reported as a missing file.
  if (ec) return error::fail(error::io_errno(ec.value()));
  return error::fail(error::yt_dlp("Download finished but the downloaded file is missing."));
}

error::Result<fs::path> run_download_and_trim(std::string_view stem, const fs::path& folder,
                                              const std::vector<std::string>& args,
                                              const std::optional<TrimWindow>& window, std::uint64_t max_bytes,
                                              const ProgressFn& progress) {
  // A folder that cannot be made ends the call before any cleanup. Past this point the stem's
  // earlier file is gone, and a failed download does not bring it back.
  BROLVEK_TRY_VOID(create_dirs(folder));
  // Whatever an earlier run left under this stem (a proxy of another stretch,
  // a download with another extension) must not pass for this download.
  remove_stale_downloads(folder, stem);
  auto made = download_and_trim(stem, folder, args, window, max_bytes, progress);
  // A failed or cancelled download leaves nothing of its own behind.
  if (!made) remove_stale_downloads(folder, stem);
  return made;
}

error::Result<fs::path> download_audio_source(const ProgressFn& progress, std::string_view video_id,
                                              std::string_view link, const fs::path& media_dir, double link_secs) {
  BROLVEK_TRY_VOID(clients::ytdlp::check_link(link));
  BROLVEK_TRY_VOID(create_dirs(media_dir));
  remove_stale_downloads(media_dir, video_id);
  auto args =
      clients::ytdlp::ytdlp_audio_args(link, output_template(media_dir, video_id), kFragments, ffmpeg_path());
  auto ran = clients::ytdlp::run_ytdlp(args, kRetry, progress, clients::ytdlp::download_bound(link_secs));
  // The yt-dlp error is carried into `path` instead of returning early, so a failed run and a
  // missing file both reach the cleanup below.
  auto path = ran ? find_downloaded_file(media_dir, video_id, "m4a") : error::Result<fs::path>(error::fail(ran.error()));
  if (!path) remove_stale_downloads(media_dir, video_id);
  return path;
}

error::Result<fs::path> download_video_source(const ProgressFn& progress, std::string_view video_id,
                                              std::string_view link, const fs::path& folder,
                                              std::uint32_t max_height, double link_secs) {
  // No preferred frame rate and no window: the video stays whole and keeps the extension it was
  // downloaded with.
  return download_video(video_id, link, folder, max_height, std::nullopt, std::nullopt, link_secs, progress);
}

std::optional<fs::path> downloaded_video(const fs::path& folder, std::string_view video_id) {
  auto found = find_downloaded_file(folder, video_id, "mp4");
  // A folder that cannot be read counts as no download, just like a missing file; the error is
  // dropped.
  if (!found) return std::nullopt;
  return std::move(*found);
}

error::Result<fs::path> download_master(std::string_view video_id, std::string_view link, const fs::path& masters_dir,
                                        const std::optional<TrimWindow>& window,
                                        std::optional<std::uint32_t> preferred_fps, double link_secs,
                                        const ProgressFn& progress) {
  return download_video(video_id, link, masters_dir, 1080, preferred_fps, window, link_secs, progress);
}

}  // namespace pipeline::link
