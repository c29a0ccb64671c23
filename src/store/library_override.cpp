/*
 * Applies edits and deletions to library items of two kinds, told apart by their id. A user asset
 * is changed in its own row, while a built-in item has its changes kept in
 * library_default_override under its path, so its shipped entry stays as it is. Deleting removes
 * the file first and records the deletion second, for both kinds. The two read functions return
 * the stored overrides, as a list of hidden paths or as a map keyed by path.
 */
#include "store/library_override.hpp"

#include <fmt/core.h>

#include <cerrno>

#include "config/assets.hpp"
#include "config/library.hpp"
#include "error/try.hpp"

namespace store::library_override {

using db::pass;

namespace {

// Removes the file when it is there; a file already gone is no failure.
Result<void> remove_if_present(const std::filesystem::path& file) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is missing still counts as
  // present and gets removed.
  auto present = std::filesystem::symlink_status(file, ec);
  if (ec || !std::filesystem::exists(present)) return {};
  // remove also returns false, with ec clear, when the file vanished after the check above; that
  // counts as success, and only a set ec is an error.
  if (!std::filesystem::remove(file, ec) && ec) {
    return error::fail(error::io(error::IoFailure{ec.value(), fmt::format("{}: {}", ec.message(), file.string())}));
  }
  return {};
}

// Reading starts at column 1 because column 0 is the path, which all_by_path takes as the map key.
// A NULL column leaves its field unset, which means "not edited" and differs from an edit to an
// empty text or empty tag list.
Result<LibraryOverride> override_from_row(const db::Statement& row) {
  LibraryOverride o;
  BROLVEK_TRY(hidden, row.boolean(1));
  o.hidden = *hidden;
  BROLVEK_TRY(name, row.optional_text(2));
  o.name = std::move(*name);
  BROLVEK_TRY(description, row.optional_text(3));
  o.description = std::move(*description);
  BROLVEK_TRY(tags, row.optional_text(4));
  if (*tags) {
    BROLVEK_TRY(decoded, store::asset::decode_tags(**tags));
    o.tags = std::move(*decoded);
  }
  return o;
}

}  // namespace

Result<std::vector<std::string>> hidden_paths(db::Db& db) {
  auto conn = db.lock();
  return conn.query_all("SELECT path FROM library_default_override WHERE hidden = 1",
                        [](const db::Statement& row) { return row.text(0); });
}

Result<std::unordered_map<std::string, LibraryOverride>> all_by_path(db::Db& db) {
  auto conn = db.lock();
  auto rows = conn.query_all(
      "SELECT path, hidden, name, description, tags FROM library_default_override",
      [](const db::Statement& row) -> Result<std::pair<std::string, LibraryOverride>> {
        BROLVEK_TRY(path, row.text(0));
        BROLVEK_TRY(change, override_from_row(row));
        return std::pair{std::move(*path), std::move(*change)};
      });
  if (!rows) return pass(rows);
  std::unordered_map<std::string, LibraryOverride> by_path;
  for (auto& [path, change] : *rows) by_path.insert_or_assign(std::move(path), std::move(change));
  return by_path;
}

std::filesystem::path library_dir(const std::filesystem::path& data_dir) { return data_dir / "library"; }

// Paths are compared component by component, not as text: with library /data/library, a file in
// /data/library/a passes, while /data/library2/x.mp4 fails at "library2", although its text begins
// the same way. A file directly in the library passes too, as its directory equals the root.
bool is_inside_library(const std::filesystem::path& stored, const std::filesystem::path& library) {
  for (const auto& part : stored) {
    if (part == "..") return false;
  }
  // A relative path would be resolved against the working directory, and a path ending in a
  // separator names no file, so both are refused.
  if (!stored.is_absolute() || !stored.has_filename()) return false;
  std::error_code ec;
  // The directory holding the file, with links resolved: a linked folder that
  // leads out of the library does not count as inside. The file itself may
  // be a link; removing it removes the link, never its target.
  auto dir = std::filesystem::weakly_canonical(stored.parent_path(), ec);
  if (ec) return false;
  auto root = std::filesystem::weakly_canonical(library, ec);
  if (ec) return false;
  auto d = dir.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++d) {
    if (r->empty()) continue;  // a trailing separator
    if (d == dir.end() || *d != *r) return false;
  }
  return true;
}

Result<store::asset::Asset> update_asset(db::Db& db, std::string_view id, std::string_view name,
                                         std::string_view description, const std::vector<std::string>& tags) {
  if (!store::asset::is_builtin_id(id)) return store::asset::update_row(db, id, name, description, tags);
  const auto* entry = store::asset::builtin_entry(id);
  if (!entry) return error::fail(store::asset::not_found(id));
  BROLVEK_TRY(encoded, store::asset::encode_tags(tags));
  {
    // The inner block ends the connection's lifetime before the returned asset is put together.
    auto conn = db.lock();
    // hidden is not named in the statement, so editing an item neither sets nor clears its
    // tombstone.
    BROLVEK_TRY(stored, conn.execute(
        "INSERT INTO library_default_override (path, name, description, tags, updated_at)\n"
        "VALUES (?1, ?2, ?3, ?4, datetime('now'))\n"
        "ON CONFLICT(path) DO UPDATE SET\n"
        "name = excluded.name,\n"
        "description = excluded.description,\n"
        "tags = excluded.tags,\n"
        "updated_at = datetime('now')",
        entry->path, name, description, *encoded));
  }
  // Nothing is read back: the result is the shipped entry with the three edited fields laid over
  // it.
  auto asset = config::library::builtin_asset(*entry, *config::assets::root_if_set());
  asset.name = name;
  asset.description = description;
  asset.tags = tags;
  return asset;
}

Result<void> delete_asset(const std::filesystem::path& data_dir, db::Db& db, std::string_view id) {
  if (store::asset::is_builtin_id(id)) {
    const auto* entry = store::asset::builtin_entry(id);
    if (!entry) return error::fail(store::asset::not_found(id));
    // The file goes before the tombstone: if removal fails, the item stays visible. If the
    // tombstone fails instead, the call can be repeated, since a missing file is no error.
    if (auto removed = remove_if_present(*config::assets::root_if_set() / entry->path); !removed) return removed;
    auto conn = db.lock();
    // On conflict only hidden and updated_at change, so earlier edits to name, description and
    // tags stay in the row.
    return db::done(conn.execute(
        "INSERT INTO library_default_override (path, hidden, updated_at)\n"
        "VALUES (?1, 1, datetime('now'))\n"
        "ON CONFLICT(path) DO UPDATE SET hidden = 1, updated_at = datetime('now')",
        entry->path));
  }
  BROLVEK_TRY(stored, store::asset::path_by_id(db, id));
  std::filesystem::path file(*stored);
  // The path comes from the database and is about to be deleted from disk, so a row pointing
  // outside the library is refused with both file and row left in place.
  if (!is_inside_library(file, library_dir(data_dir))) {
    return error::fail(error::internal("path outside library directory"));
  }
  if (auto removed = remove_if_present(file); !removed) return removed;
  return store::asset::delete_row(db, id);
}

}  // namespace store::library_override
