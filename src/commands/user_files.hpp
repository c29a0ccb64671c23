#pragma once
// What the user's own files (fonts, watermark logos) share: their folder in
// the data directory, the extension rule, and the copy under a fresh UUID
// name with the source's extension as written, so no file is ever replaced.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace commands::user_files {

// data_dir / name, created with its parents when missing; Io when it cannot be.
error::Result<std::filesystem::path> folder(const std::filesystem::path& data_dir, std::string_view name);

// The text after the last dot of the file name; none without a dot, or when
// the only dot is the name's first character (".ttf").
std::optional<std::string> extension_of(const std::filesystem::path& path);

// Whether the path's metadata can be read (links followed).
bool readable_entry(const std::filesystem::path& path);

// A regular file, links followed; false on any error.
bool is_regular_file(const std::filesystem::path& path);

// A source the user chose: a regular file (no device, pipe or folder) named
// by its full path, links followed; else "File not found: <path>" (NotFound).
error::Result<void> check_source_file(std::string_view path);

// Copies `source` into `folder` as "<uuid>.<extension>"; Io on failure.
error::Result<std::filesystem::path> copy_in(const std::filesystem::path& source, const std::filesystem::path& folder,
                                             std::string_view extension);

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace commands::user_files
