#pragma once
// Small file helpers the source, download, master and render stages share.
#include <filesystem>
#include <string>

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
// The path as text for a tool or a row; invalid UTF-8 replaced.
std::string text(const std::filesystem::path& path);

}  // namespace pipeline::files
