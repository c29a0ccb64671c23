#pragma once
// Installing a verified update package: a zip archive of the application's
// files, laid out as they lie in the installation folder.
//
// The package is unpacked into a staging folder beside the installed files
// (so that every later step is a rename on one file system), checked to hold
// the executable, and only then is the before-exit hook run. The top-level
// entries are then swapped in: an installed entry trades places with its new
// one in one atomic exchange where the file system offers it (else it moves
// to a backup folder and the new one takes its place), so the executable's
// name never goes missing. A failed rename undoes the renames made so far, in
// reverse order, so the running version stays whole.
//
// A kill can land between any two renames. Before the first one, the swap
// writes a record beside the installed files naming each entry and the
// identity (device, inode) of its new copy; it is removed once the last rename
// is done. At start-up, `recover` finishes a swap whose record it finds (the
// new copies still wait in the staging folder), so the folder again holds one
// whole version; leftover staging and backup folders without a record are
// removed. A refused package leaves no staging folder behind.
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

// Folders beside the installed files, removed again after an install, and
// the record of a swap under way.
inline constexpr std::string_view kStagingName = ".brolvek-update";
inline constexpr std::string_view kBackupName = ".brolvek-previous";
inline constexpr std::string_view kSwapRecordName = ".brolvek-swap";

// The top-level names the package placed in `into` (created empty first).
std::expected<std::vector<std::string>, Failure> unpack(std::string_view package, const std::filesystem::path& into);

// One step of a swap: a rename, or an atomic exchange of two existing names.
enum class MoveKind { Rename, Exchange };
// rename(2) / renameat2(RENAME_EXCHANGE) by default; tests give one that fails
// or stops the process at a chosen step. False with errno set on failure;
// EINVAL, ENOSYS or EOPNOTSUPP from an exchange means the file system has none.
using Mover = std::function<bool(MoveKind kind, const std::filesystem::path& from, const std::filesystem::path& to)>;
bool move_path(MoveKind kind, const std::filesystem::path& from, const std::filesystem::path& to);

// Moves each named entry of `staging` into `install_dir`, keeping what it
// replaces (in `staging` after an exchange, in `backup` otherwise); the swap
// record in `install_dir` covers every step. On failure everything is put back
// as it was.
std::expected<void, Failure> swap_in(const std::filesystem::path& staging, const std::filesystem::path& install_dir,
                                     const std::filesystem::path& backup, const std::vector<std::string>& names,
                                     const Mover& move = move_path);

// Unpacks, checks that `executable` is among the new files, runs the update's
// before-exit hook and swaps the files in.
std::expected<void, Failure> install(const Update& update, std::string_view package,
                                     const std::filesystem::path& install_dir, std::string_view executable,
                                     const Mover& move = move_path);

// What start-up recovery did.
enum class Recovery { Nothing, Cleaned, Finished };
// At start-up, before anything reads the installed files: finishes a swap
// whose record lies in `install_dir` (Finished), or removes staging and backup
// folders left without one (Cleaned). A swap that cannot be finished keeps its
// record for the next start and fails.
std::expected<Recovery, Failure> recover(const std::filesystem::path& install_dir, const Mover& move = move_path);

}  // namespace platform::updater
