// render_transcript and save_transcript: a transcript merged with its
// speakers and the user's corrections, rendered in one of the four formats,
// returned (optionally cut) or written to a file through a private part file
// beside it.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "commands/args.hpp"
#include "commands/transcript.hpp"
#include "error/text.hpp"
#include "error/try.hpp"
#include "json/record.hpp"
#include "pipeline/files.hpp"
#include "store/transcript.hpp"

namespace commands::transcript {

namespace {

namespace fs = std::filesystem;

error::AppError os_error(int code) { return error::io_errno(code); }

// The whole text into a file made anew: whatever already has the name (a
// file, a link) is refused, never taken over or followed.
error::Result<void> write_work_file(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return error::fail(os_error(errno));
  std::size_t written = 0;
  while (written < text.size()) {
    const auto n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return error::fail(os_error(code));
    }
    written += static_cast<std::size_t>(n);
  }
  // On the disk before it replaces the old file.
  const int synced = ::fsync(fd) == 0 ? 0 : errno;
  const int closed = ::close(fd) == 0 ? 0 : errno;
  if (synced || closed) return error::fail(os_error(synced ? synced : closed));
  return {};
}

}  // namespace

error::Result<std::string> export_transcript(db::Db& db, std::string_view video_id, ExportFormat format,
                                             const ExportOptions& options) {
  BROLVEK_TRY(stored, load_stored_transcript(db, video_id));
  std::int64_t offset_ms = 0;
  if (options.align_to_source) {
    BROLVEK_TRY(summary, store::transcript::get_summary(db, video_id));
    if (*summary) offset_ms = (*summary)->offset_ms;
  }
  const auto locale = i18n::current_locale();
  const auto document = ::pipeline::transcript_export::build_document(
      stored->video.title, stored->transcript, stored->speakers.speakers, stored->edits,
      [locale](std::uint32_t id) { return ::pipeline::transcript_export::default_speaker_label(locale, id); });
  return ::pipeline::transcript_export::render(document, format, {offset_ms, options.speakers, options.timestamps});
}

error::Result<std::string> render_transcript_task(db::Db& db, std::string_view video_id, ExportFormat format,
                                                  const ExportOptions& options, std::optional<std::uint64_t> max_chars) {
  auto text = export_transcript(db, video_id, format, options);
  if (!text || !max_chars) return text;
  return std::string(error::text::prefix(*text, *max_chars));
}

error::Result<std::string> save_transcript_task(db::Db& db, std::string_view video_id, ExportFormat format,
                                                const ExportOptions& options, const std::string& dest_path,
                                                const fs::path& notes_dir) {
  // The page passes what the save dialog chose: always a full path.
  if (!fs::path(dest_path).is_absolute()) return error::fail(os_error(EINVAL));
  BROLVEK_TRY(text, export_transcript(db, video_id, format, options));
  const std::string work = ::pipeline::files::private_part_path_for(dest_path).string();
  // Noted while it may exist, so a start-up after a kill removes it.
  ::pipeline::files::PartNote noted(notes_dir, work);
  if (auto written = write_work_file(work, *text); !written) {
    ::pipeline::files::remove_quietly(work);
    return error::fail(std::move(written.error()));
  }
  if (auto moved = ::pipeline::files::rename_over(work, dest_path); !moved) {
    ::pipeline::files::remove_quietly(work);
    return error::fail(std::move(moved.error()));
  }
  return dest_path;
}

}  // namespace commands::transcript
