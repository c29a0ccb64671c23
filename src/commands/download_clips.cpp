// Copies of rendered clips to a file or a folder the user chose.
#include <fmt/format.h>

#include "clients/ffmpeg_tool.hpp"
#include "commands/args.hpp"
#include "clients/ytdlp.hpp"
#include "commands/download.hpp"
#include "commands/export/export.hpp"
#include "error/try.hpp"
#include "pipeline/files.hpp"
#include "error/text.hpp"
#include "store/clip.hpp"

namespace commands::download {

namespace fs = std::filesystem;

namespace {

// Works on code points, so the C1 control range 0x7f to 0x9f is matched as characters and not as
// bytes inside a longer UTF-8 sequence. Both slashes are refused, which keeps a title from naming
// a subfolder.
bool refused_in_file_names(char32_t c) {
  return c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '\\' || c == '|' ||
         c <= 0x1f || (c >= 0x7f && c <= 0x9f);
}

// Code points of `text`, each with its bytes.
std::vector<std::pair<char32_t, std::string_view>> code_points(std::string_view text) {
  // The views point into `text`, so the list must not outlive it.
  std::vector<std::pair<char32_t, std::string_view>> out;
  for (std::size_t at = 0; at < text.size();) {
    auto cp = error::text::decode(text, at);
    // A broken sequence is judged as U+FFFD but keeps its own bytes; the stem's builder has to
    // repair them before it answers.
    out.emplace_back(cp.valid ? cp.value : 0xfffd, text.substr(at, cp.size));
    at += cp.size;
  }
  return out;
}

// Looks at the entry itself and does not follow links, so a link whose target is gone still counts
// as taken.
bool taken_on_disk(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The copies run as one task on the blocking pool. A task that did not
// complete is a file failure like the copy itself ("download task failed: ..."),
// not a fault of the program.
template <class F>
auto copy_task(app::App& app, F work) -> std::invoke_result_t<F> {
  // Waits for the work and hands its result back, which is why callers may pass lambdas that
  // capture by reference. Errors of other kinds pass unchanged; an Internal one becomes an I/O
  // failure with code 0 and the same text.
  auto outcome = app::runtime::blocking(app.runtime, "download", std::move(work));
  if (outcome || outcome.error().kind != error::ErrorKind::Internal) return outcome;
  return error::fail(error::io(error::IoFailure{0, outcome.error().text}));
}

}  // namespace

// Builds the name without its extension, at most 80 code points long. "Best: of  2..." gives "Best
// of 2": the colon and the spaces act as one gap, and the dots at the end are dropped.
std::string clip_file_stem(std::string_view title, std::string_view clip_id) {
  // Words between white space (refused characters counting as white space), joined by one space.
  std::size_t kept = 0;
  std::string stem;
  bool in_word = false;
  for (auto [c, bytes] : code_points(title)) {
    bool blank = refused_in_file_names(c) || clients::ytdlp::is_unicode_space(c);
    if (blank) {
      in_word = false;
      continue;
    }
    if (kept >= 80) break;
    if (!in_word && !stem.empty()) {
      // A space needs room for one more character after it. With 79 kept, the space would be the
      // 80th and the next word would have no place, so the stem ends here.
      if (kept + 1 >= 80) break;
      stem += ' ';
      ++kept;
    }
    stem += bytes;
    ++kept;
    in_word = true;
  }
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.pop_back();
  if (stem.empty()) return std::string(clip_id);
  return clients::ffmpeg::lossy_utf8(stem);
}

// For the stem "Intro" tries "Intro.mp4", then "Intro (2).mp4" up to "Intro (99).mp4", and takes
// the first that is neither on disk nor in `taken`.
fs::path free_file_name(const fs::path& folder, std::string_view stem, std::string_view clip_id,
                        const std::vector<fs::path>& taken) {
  auto is_free = [&](const fs::path& candidate) {
    return !taken_on_disk(candidate) && std::find(taken.begin(), taken.end(), candidate) == taken.end();
  };
  fs::path plain = folder / fmt::format("{}.mp4", stem);
  if (is_free(plain)) return plain;
  for (int n = 2; n <= 99; ++n) {
    fs::path numbered = folder / fmt::format("{} ({}).mp4", stem, n);
    if (is_free(numbered)) return numbered;
  }
  // Reached once the plain name and the 98 numbered ones are gone; the id sets this clip apart
  // from others with the same stem.
  return folder / fmt::format("{} {}.mp4", stem, clip_id);
}

// A clip without a path, a path to nothing and a path to a folder all give nullopt. The single
// download turns that into an error, the batch into a skip.
std::optional<fs::path> rendered_file(const std::optional<std::string>& output_path) {
  if (!output_path) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*output_path, ec)) return std::nullopt;
  return fs::path(*output_path);
}

// Stops at the first copy that fails and answers only the error; files copied before it stay in
// the folder.
error::Result<std::vector<std::string>> copy_clips(const fs::path& folder, const std::vector<ClipCopy>& copies,
                                                   const fs::path& notes_dir) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return error::fail(error::io_errno(ec.value()));
  std::vector<fs::path> written;
  std::vector<std::string> saved;
  for (const auto& copy : copies) {
    // Chosen just before its copy, so two clips with the same title see each other: the second
    // finds the first on disk and in `written`.
    fs::path target = free_file_name(folder, copy.stem, copy.clip_id, written);
    BROLVEK_TRY_VOID(copy_whole(copy.source, target, notes_dir));
    written.push_back(target);
    saved.push_back(clients::ffmpeg::lossy_utf8(target.string()));
  }
  return saved;
}

namespace {

// A clip's rendered file copied to a path the user chose.
struct DownloadClipArgs {
  std::string clip_id;
  std::string dest_path;
};
constexpr auto describe_json(const DownloadClipArgs*) {
  using namespace json::record;
  // The quoted names are the keys callers send, so they must stay as they are when a C++ field is
  // renamed.
  return record<DownloadClipArgs>("DownloadClipArgs", field("clipId", &DownloadClipArgs::clip_id),
                                  field("destPath", &DownloadClipArgs::dest_path));
}

// Clips' rendered files copied into a folder; those not rendered are skipped.
struct DownloadClipsArgs {
  std::vector<std::string> clip_ids;
  // Made by the copy when it does not exist yet.
  std::string dest_dir;
};
constexpr auto describe_json(const DownloadClipsArgs*) {
  using namespace json::record;
  return record<DownloadClipsArgs>("DownloadClipsArgs", field("clipIds", &DownloadClipsArgs::clip_ids),
                                   field("destDir", &DownloadClipsArgs::dest_dir));
}

// Answers the destination as given.
error::Result<std::string> download_clip(app::App& app, db::Db& db, const DownloadClipArgs& a) {
  BROLVEK_TRY(clip, store::clip::get(db, a.clip_id));
  auto source = rendered_file(clip->output_path);
  if (!source) return error::fail(error::not_found(fmt::format("{}: {}", "no rendered file for clip", clip->id)));
  BROLVEK_TRY_VOID(copy_task(app, [&] { return copy_clip_file(a.dest_path, *source, clip_export::work_root(app.data_dir)); }));
  return a.dest_path;
}

// Looks up the clips before anything is copied, so an id that cannot be read fails the request
// with no file written. Of three clips with one not rendered, the answer has two saved paths and
// skipped = 1.
error::Result<DownloadClipsResult> download_clips(app::App& app, db::Db& db, const DownloadClipsArgs& a) {
  DownloadClipsResult result;
  std::vector<ClipCopy> copies;
  for (const auto& id : a.clip_ids) {
    BROLVEK_TRY(clip, store::clip::get(db, id));
    auto source = rendered_file(clip->output_path);
    if (!source) {
      ++result.skipped;
      continue;
    }
    copies.push_back({*source, clip_file_stem(clip->title, clip->id), clip->id});
  }
  // Runs even when `copies` is empty; the folder is then still made and the saved list is empty.
  BROLVEK_TRY(saved, copy_task(app, [&] { return copy_clips(a.dest_dir, copies, clip_export::work_root(app.data_dir)); }));
  result.saved = std::move(*saved);
  return result;
}

}  // namespace

std::string save_target_kind(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // Tested before `ec`, because a missing path may set the error code as well and would then be
  // answered as "other".
  if (status.type() == fs::file_type::not_found) return "none";
  if (ec) return "other";
  if (fs::is_regular_file(status)) return "file";
  if (fs::is_directory(status)) return "folder";
  return "other";
}

void register_commands(app::Registry& registry) {
  app::register_typed<args::PathArgs>(registry, "save_target", app::Arm::Async,
                                      [](app::App&, const app::Call&, const args::PathArgs& a) -> error::Result<std::string> {
                                        return save_target_kind(fs::path(a.path));
                                      });
  app::register_typed<DownloadClipArgs>(registry, "download_clip", app::Arm::Async, args::on_db(download_clip));
  app::register_typed<DownloadClipsArgs>(registry, "download_clips", app::Arm::Async, args::on_db(download_clips));
}

// Copies to a part file and then renames it over the target, so the target's name does not show a
// half-written copy. The notes folder is the export work root, whose noted parts are removed by
// the export's leftover clean-up.
error::Result<void> copy_whole(const std::filesystem::path& source, const std::filesystem::path& target,
                               const std::filesystem::path& notes_dir) {
  // Under a name no file of the user's has, noted while it exists.
  BROLVEK_TRY(claimed, pipeline::files::claim_part_path(target, notes_dir));
  const auto& part = claimed->path;
  BROLVEK_TRY_VOID(pipeline::files::copy_into_part(source, part));
  if (auto moved = pipeline::files::rename_over(part, target); !moved) {
    pipeline::files::remove_quietly(part);
    return error::fail(moved.error());
  }
  return {};
}

error::Result<std::string> copy_clip_file(const std::filesystem::path& destination, const std::filesystem::path& source,
                                          const std::filesystem::path& notes_dir) {
  std::error_code ec;
  // A bare file name has no parent, and asking for an empty folder to be made would fail.
  if (destination.has_parent_path()) std::filesystem::create_directories(destination.parent_path(), ec);
  if (ec) return error::fail(error::io_errno(ec.value()));
  // Unlike the folder copy, this looks for no free name: the user chose this exact path, and the
  // copy is renamed over it.
  BROLVEK_TRY_VOID(copy_whole(source, destination, notes_dir));
  return clients::ffmpeg::lossy_utf8(destination.string());
}

}  // namespace commands::download
