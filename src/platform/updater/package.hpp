#pragma once
// Installing a verified update package: a zip archive of the application's
// files, laid out as they lie in the installation folder.
//
// The package is unpacked into a staging folder beside the installed files
// (so that every later step is a rename on one file system), checked to hold
// the executable, and only then is the before-exit hook run. The top-level
// entries are then swapped in by renames: each installed entry moves to a
// backup folder and the new one takes its place. A failed rename undoes the
// renames made so far, in reverse order, so the running version stays whole.
//
// Unpacking writes regular files and folders only, below the staging folder:
// absolute names, "..", links and other special entries refuse the package.
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/updater/updater.hpp"

namespace platform::updater {

// Folders beside the installed files, removed again after an install.
inline constexpr std::string_view kStagingName = ".brolvek-update";
inline constexpr std::string_view kBackupName = ".brolvek-previous";

// The top-level names the package placed in `into` (created empty first).
std::expected<std::vector<std::string>, Failure> unpack(std::string_view package, const std::filesystem::path& into);

// rename(2) by default; tests give one that fails at a chosen step.
using Rename = std::function<bool(const std::filesystem::path& from, const std::filesystem::path& to)>;
bool rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves each named entry of `staging` into `install_dir`, keeping what it
// replaces in `backup`; on failure everything is put back as it was.
std::expected<void, Failure> swap_in(const std::filesystem::path& staging, const std::filesystem::path& install_dir,
                                     const std::filesystem::path& backup, const std::vector<std::string>& names,
                                     const Rename& rename = rename_path);

// Unpacks, checks that `executable` is among the new files, runs the update's
// before-exit hook and swaps the files in.
std::expected<void, Failure> install(const Update& update, std::string_view package,
                                     const std::filesystem::path& install_dir, std::string_view executable,
                                     const Rename& rename = rename_path);

}  // namespace platform::updater
