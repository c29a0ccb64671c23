#pragma once
// Small file helpers the source, download, master and render stages share.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace pipeline::files {

// True when the file's metadata can be read; any error counts as absent.
bool exists(const std::filesystem::path& path);
// Deletes a file, ignoring every failure.
void remove_quietly(const std::filesystem::path& path);
// Creates the folder with its parents; Io on failure.
error::Result<void> create_dirs(const std::filesystem::path& dir);
// Renames (replacing the target); Io on failure.
error::Result<void> rename_over(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies `source` into `part` (made or emptied; a link there is refused), to
// its last byte. On failure the part is removed at once and the error keeps
// the system's code, so a full disk reads as one.
error::Result<void> copy_into_part(const std::filesystem::path& source, const std::filesystem::path& part);
// The path as text for a tool or a row; invalid UTF-8 replaced.
std::string text(const std::filesystem::path& path);

// "{stem}.{run}.{suffix}" in `dir`, with a run token no other run shares: a
// tool left running by a run that was killed never writes into a later run's
// work file.
std::filesystem::path run_work_file(const std::filesystem::path& dir, std::string_view stem, std::string_view suffix);

// A work file of the cache folders: anything but a finished "{id}.{ext}"
// (a tool's "{id}.{run}.part.mp4", a download's "{id}.mp4.part", "{id}.f137.mp4").
bool is_work_file_name(std::string_view name);
// Removes the work files in `dir`, of one video (`id` given) or all; never fails.
void remove_work_files(const std::filesystem::path& dir, std::optional<std::string_view> id = std::nullopt);
// The same in the proxies, media, masters and downloads folders below the data directory.
void remove_cache_work_files(const std::filesystem::path& data_dir, std::optional<std::string_view> id = std::nullopt);
// What renders left in the clips folders below the data directory, of every
// video: a clip's part file and its hidden subtitle folder. Nothing resumes
// from them (a clip renders afresh), so at start-up they are only litter.
void remove_clip_work_files(const std::filesystem::path& data_dir);

struct ClaimedPart;

// A part file written outside the data directory (an export, a copy into a
// folder the user chose) is noted in `notes_dir` for as long as it may exist,
// so that a start-up after a kill can remove it: see remove_noted_parts.
// Noting is best effort; the destructor removes the note, not the part.
class PartNote {
 public:
  PartNote() = default;
  // Notes a part whose name is this run's alone (private_part_path_for).
  PartNote(const std::filesystem::path& notes_dir, const std::filesystem::path& part);
  ~PartNote();
  PartNote(PartNote&& other) noexcept;
  PartNote& operator=(PartNote&& other) noexcept;
  PartNote(const PartNote&) = delete;
  PartNote& operator=(const PartNote&) = delete;

 private:
  friend error::Result<ClaimedPart> claim_part_path(const std::filesystem::path& final_path,
                                                    const std::filesystem::path& notes_dir);
  std::filesystem::path note_;
};

// The suffix of every part file a note may name; nothing else is removed.
inline constexpr std::string_view kPartSuffix = ".part.mp4";
// The part file beside `final_path`: its extension replaced by "part.mp4"
// ("talk.mp4" -> "talk.part.mp4"; no extension: ".part.mp4" appended).
std::filesystem::path part_path_for(const std::filesystem::path& final_path);
// A part file beside `final_path` in a folder of the user's, made empty and
// exclusively so that it is this writer's own: part_path_for(final_path)
// where nothing has that name, else the first free "talk.2.part.mp4",
// "talk.3.part.mp4", ... A file of the user's that happens to have the name
// is never written over or removed. Each name is noted in `notes_dir` (none:
// not noted) before it is made, so no kill leaves a part nobody removes.
// An error when none can be made.
struct ClaimedPart {
  std::filesystem::path path;
  PartNote note;  // the part's note, removed when this goes out of scope
};
error::Result<ClaimedPart> claim_part_path(const std::filesystem::path& final_path,
                                           const std::filesystem::path& notes_dir);
// A private part file beside `final_path`, for writes that must not touch
// anything of the user's: a hidden name with a run token no other run shares
// ("talk.srt" -> ".talk.srt.<run>.brolvek-part"). Create it exclusively.
inline constexpr std::string_view kPrivatePartSuffix = ".brolvek-part";
std::filesystem::path private_part_path_for(const std::filesystem::path& final_path);
// At start-up: removes every noted part file (a regular file whose name ends
// in kPartSuffix or kPrivatePartSuffix), then the notes. A name noted while
// it was being claimed is removed only when it is an empty file made after
// its note: the claim's own, never a file of the user's it found there.
// Never fails.
void remove_noted_parts(const std::filesystem::path& notes_dir);

}  // namespace pipeline::files
