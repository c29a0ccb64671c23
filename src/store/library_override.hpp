#pragma once
// The user's edits and deletions of built-in library items (table
// library_default_override, keyed by the item's path below the assets root),
// and the edit and delete operations that act on either kind of library item.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/db.hpp"
#include "error/error.hpp"
#include "store/asset.hpp"

namespace store::library_override {

using error::Result;

struct LibraryOverride {
  bool hidden = false;  // a tombstone: the user deleted the item
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> tags;
};

// Paths whose item the user deleted.
Result<std::vector<std::string>> hidden_paths(db::Db& db);
Result<std::unordered_map<std::string, LibraryOverride>> all_by_path(db::Db& db);

// The directory that holds the copies of imported media.
std::filesystem::path library_dir(const std::filesystem::path& data_dir);

// Whether `stored` names a file strictly inside `library`, with no ".."
// component and with its directory inside `library` once symbolic links are
// resolved.
bool is_inside_library(const std::filesystem::path& stored, const std::filesystem::path& library);

// Edits a built-in item (its override row) or a user asset (its row).
Result<store::asset::Asset> update_asset(db::Db& db, std::string_view id, std::string_view name,
                                         std::string_view description, const std::vector<std::string>& tags);
// Deletes a built-in item (its file, then a tombstone) or a user asset (its
// file inside the library directory of `data_dir`, then its row).
Result<void> delete_asset(const std::filesystem::path& data_dir, db::Db& db, std::string_view id);

}  // namespace store::library_override
