#pragma once
// Copies of rendered clips to a file or a folder the user chose, and the
// commands that make them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "json/record.hpp"
#include "error/error.hpp"

namespace commands::download {

// Copies `source` onto `target` through "{target stem}.part.mp4" beside it,
// renamed into place once whole: a failed or killed copy never leaves a
// partial file under the user's name, nor replaces the file there. With
// `notes_dir`, the part is noted there while it exists (pipeline::files::PartNote).
error::Result<void> copy_whole(const std::filesystem::path& source, const std::filesystem::path& target,
                               const std::filesystem::path& notes_dir);

// Copies a rendered clip to `destination` (its folder made when missing, an
// existing file replaced once the copy is whole) and answers the destination
// as text; Io on failure.
error::Result<std::string> copy_clip_file(const std::filesystem::path& destination, const std::filesystem::path& source,
                                          const std::filesystem::path& notes_dir = {});

// A clip's title made safe as a file name on every system: characters that
// Windows refuses and control characters become spaces, white space runs
// become one space, at most 80 characters, no trailing dots or spaces; the
// clip id when nothing is left.
std::string clip_file_stem(std::string_view title, std::string_view clip_id);

// "{stem}.mp4", else "{stem} (2).mp4" ... "{stem} (99).mp4", the first that
// neither exists in `folder` nor is among `taken`; else "{stem} {clip id}.mp4".
std::filesystem::path free_file_name(const std::filesystem::path& folder, std::string_view stem,
                                     std::string_view clip_id, const std::vector<std::filesystem::path>& taken);

struct DownloadClipsResult {
  std::vector<std::string> saved;
  std::uint64_t skipped = 0;
};
constexpr auto describe_json(const DownloadClipsResult*) {
  using namespace json::record;
  return record<DownloadClipsResult>("DownloadClipsResult", field("saved", &DownloadClipsResult::saved),
                                     field("skipped", &DownloadClipsResult::skipped));
}

// The rendered file of a clip: its output path when that names a regular file.
std::optional<std::filesystem::path> rendered_file(const std::optional<std::string>& output_path);

struct ClipCopy {
  std::filesystem::path source;
  std::string stem;
  std::string clip_id;
};
// Creates the folder, then copies each clip under a free name, in order,
// each through a part file (see copy_whole).
error::Result<std::vector<std::string>> copy_clips(const std::filesystem::path& folder,
                                                   const std::vector<ClipCopy>& copies,
                                                   const std::filesystem::path& notes_dir = {});

// What a path typed in place of the save dialog names: "none" (nothing there
// yet), "file", "folder" or "other" (a device, a pipe, or an entry that
// cannot be read). The dialog asks before a file is replaced and saves into
// a chosen folder; the typed path needs the same to be known.
std::string save_target_kind(const std::filesystem::path& path);

void register_commands(app::Registry& registry);

}  // namespace commands::download
