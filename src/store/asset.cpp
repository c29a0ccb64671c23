/*
 * Serves media items from two sources: rows of the asset table, and the built-in items of
 * config::library::defaults(), whose files lie under the assets root. The id tells them apart: one
 * that starts with kBuiltinPrefix is resolved through builtin_entry(), another one through the
 * table. Lists put the user's rows first and then the built-ins, which visible_builtins() prepares
 * with their overrides. asset_from_row() turns rows into Asset values and so fixes the column
 * order for its queries. Functions that list both sources release the lock before turning to the
 * built-ins, since that path uses the database again.
 */
#include "store/asset.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "config/assets.hpp"
#include "config/library.hpp"
#include "store/library_override.hpp"
#include "store/row_json.hpp"
#include "store/text.hpp"
#include "error/try.hpp"

namespace store::asset {

using db::pass;

namespace {

// Indexed by the numeric value of AssetKind, so the order must match the enum. These texts are
// also what the table stores; a new kind needs an entry here and a higher bound in parse_kind().
constexpr std::string_view kKindTexts[] = {"image", "song", "footage", "sfx"};

// An unknown text here comes from a stored row and not from a caller, hence an internal error.
Result<AssetKind> kind_from_row(std::string_view stored) {
  if (auto kind = parse_kind(stored)) return *kind;
  return error::fail(error::internal(fmt::format("unknown asset kind: {}", stored)));
}

// Only fields that are set replace the built-in's own. A field set to an empty value still counts
// as set and blanks the original.
void apply_override(Asset& asset, const library_override::LibraryOverride& change) {
  if (change.name) asset.name = *change.name;
  if (change.description) asset.description = *change.description;
  if (change.tags) asset.tags = *change.tags;
}

// The kind's built-in items whose file is there, overrides applied, hidden ones left out.
Result<std::vector<Asset>> visible_builtins(db::Db& db, AssetKind kind) {
  BROLVEK_TRY(overrides, library_override::all_by_path(db));
  std::vector<Asset> items;
  auto root = config::assets::root_if_set();
  // Without an assets root there are no built-ins, which is an empty list and not an error.
  if (!root) return items;
  for (const auto& entry : config::library::defaults()) {
    if (entry.kind != kind) continue;
    // The error_code form keeps a file that cannot be examined from throwing; such an item is left
    // out like a missing one.
    std::error_code ec;
    auto file = std::filesystem::status(*root / entry.path, ec);
    if (ec || !std::filesystem::exists(file)) continue;
    Asset asset = config::library::builtin_asset(entry, *root);
    // Overrides are keyed by the item's path relative to the root, not by its id.
    if (auto found = overrides->find(entry.path); found != overrides->end()) {
      if (found->second.hidden) continue;
      apply_override(asset, found->second);
    }
    items.push_back(std::move(asset));
  }
  return items;
}

// Only the haystack is lowered here, so the needle must arrive lowered already; callers do that
// once per query.
bool contains_lowered(const std::string& haystack, const std::string& lowered_needle) {
  return text::lower(haystack).find(lowered_needle) != std::string::npos;
}

// An item must carry all wanted tags, compared exactly, and the query must occur in its name, its
// description or at least one tag, ignoring case. With tags {"rain"} and query "storm", an item
// tagged "Rain" fails, while one tagged "rain" and named "Thunderstorm" passes.
bool passes(const Asset& asset, const std::string& lowered_query, const std::vector<std::string>& tags) {
  for (const auto& wanted : tags) {
    if (std::find(asset.tags.begin(), asset.tags.end(), wanted) == asset.tags.end()) return false;
  }
  if (lowered_query.empty()) return true;
  if (contains_lowered(asset.name, lowered_query) || contains_lowered(asset.description, lowered_query)) return true;
  return std::any_of(asset.tags.begin(), asset.tags.end(),
                     [&](const std::string& tag) { return contains_lowered(tag, lowered_query); });
}

// Reads the row on the caller's connection, under the lock that covered the write, so the result
// includes values the database filled in and no other change comes between.
Result<Asset> read_back(db::Conn& conn, std::string_view id) {
  return conn.query_one(fmt::format("SELECT {} FROM asset WHERE id = ?1", COLUMNS), asset_from_row, id);
}

}  // namespace

std::string_view kind_text(AssetKind kind) { return kKindTexts[static_cast<int>(kind)]; }

std::optional<AssetKind> parse_kind(std::string_view text) {
  for (int i = 0; i < 4; ++i) {
    if (kKindTexts[i] == text) return static_cast<AssetKind>(i);
  }
  return std::nullopt;
}

Json to_json(const Asset& asset) {
  Json out = Json::object();
  out["id"] = asset.id;
  out["kind"] = kind_text(asset.kind);
  out["name"] = asset.name;
  out["description"] = asset.description;
  out["tags"] = asset.tags;
  out["path"] = asset.path;
  out["is_builtin"] = asset.is_builtin;
  out["source_url"] = row_json::optional(asset.source_url);
  out["duration_ms"] = row_json::optional(asset.duration_ms);
  out["muted"] = asset.muted;
  out["created_at"] = asset.created_at;
  out["updated_at"] = asset.updated_at;
  return out;
}

bool is_builtin_id(std::string_view id) { return id.starts_with(kBuiltinPrefix); }

error::AppError not_found(std::string_view id) { return error::not_found(fmt::format("Asset not found: {}", id)); }

// Finds the entry behind a built-in id, or null for a user's id, an unknown path or a missing
// assets root. A non-null result therefore means the root was set, which the callers rely on when
// they dereference it. Overrides and the file itself are not consulted, so a hidden item still
// resolves by its id.
const config::library::DefaultAsset* builtin_entry(std::string_view id) {
  if (!is_builtin_id(id) || !config::assets::root_if_set()) return nullptr;
  std::string_view path = id.substr(kBuiltinPrefix.size());
  for (const auto& entry : config::library::defaults()) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

// All or nothing: ["a", 1] fails as a whole and does not yield "a" alone. An empty array is valid
// and gives no tags.
Result<std::vector<std::string>> decode_tags(std::string_view text) {
  try {
    auto value = nlohmann::json::parse(text);
    if (!value.is_array()) return error::fail(error::json("tags are not a JSON array"));
    std::vector<std::string> tags;
    for (const auto& tag : value) {
      if (!tag.is_string()) return error::fail(error::json("a tag is not a JSON string"));
      tags.push_back(tag.get<std::string>());
    }
    return tags;
  } catch (const nlohmann::json::exception& e) {
    return error::fail(error::json(e.what()));
  }
}

Result<std::string> encode_tags(const std::vector<std::string>& tags) { return row_json::dump(Json(tags)); }

// Columns are read by position, so a query using this must select them in exactly this order, from
// id at 0 to updated_at at 11. The first column that cannot be read or decoded fails the whole
// row.
Result<Asset> asset_from_row(const db::Statement& row) {
  Asset a;
  BROLVEK_TRY(id, row.text(0));
  a.id = std::move(*id);
  BROLVEK_TRY(kind, row.text(1));
  BROLVEK_TRY(parsed_kind, kind_from_row(*kind));
  a.kind = *parsed_kind;
  // Pairs a column number with the field it fills; both are required texts and share the same
  // steps.
  for (auto [col, into] : {std::pair{2, &a.name}, {3, &a.description}}) {
    BROLVEK_TRY(value, row.text(col));
    *into = std::move(*value);
  }
  BROLVEK_TRY(tags_text, row.text(4));
  BROLVEK_TRY(tags, decode_tags(*tags_text));
  a.tags = std::move(*tags);
  BROLVEK_TRY(path, row.text(5));
  a.path = std::move(*path);
  BROLVEK_TRY(builtin, row.boolean(6));
  a.is_builtin = *builtin;
  BROLVEK_TRY(source_url, row.optional_text(7));
  a.source_url = std::move(*source_url);
  BROLVEK_TRY(duration, row.optional_integer(8));
  a.duration_ms = *duration;
  BROLVEK_TRY(muted, row.boolean(9));
  a.muted = *muted;
  for (auto [col, into] : {std::pair{10, &a.created_at}, {11, &a.updated_at}}) {
    BROLVEK_TRY(value, row.text(col));
    *into = std::move(*value);
  }
  return a;
}

Result<std::vector<Asset>> list_by_kind(db::Db& db, AssetKind kind) {
  // The lambda limits the lock to the query, so it is free again before visible_builtins() goes to
  // the database for the overrides.
  auto rows = [&] {
    auto conn = db.lock();
    return conn.query_all(fmt::format("SELECT {} FROM asset WHERE kind = ?1 ORDER BY created_at DESC", COLUMNS),
                          asset_from_row, kind_text(kind));
  }();
  if (!rows) return pass(rows);
  BROLVEK_TRY(builtins, visible_builtins(db, kind));
  // Built-ins are appended in the library's order and take no part in the sorting by date.
  for (auto& item : *builtins) rows->push_back(std::move(item));
  return rows;
}

Result<std::vector<Asset>> builtin_assets(db::Db& db, AssetKind kind, std::string_view query,
                                          const std::vector<std::string>& tags) {
  BROLVEK_TRY(items, visible_builtins(db, kind));
  std::string lowered = text::lower(text::trim(query));
  // With a blank query and no tags, passes() accepts everything, so the list stays whole.
  std::erase_if(*items, [&](const Asset& asset) { return !passes(asset, lowered, tags); });
  return items;
}

// Pages through one imaginary list: the user's matching rows, then the matching built-ins. With 23
// matching rows and a limit of 10, offset 20 returns rows 20 to 22 and built-ins 0 to 6; offset 30
// skips 7 built-ins and goes on with number 7.
Result<std::vector<Asset>> list_page(db::Db& db, AssetKind kind, std::string_view query,
                                     const std::vector<std::string>& tags, std::uint32_t limit, std::uint32_t offset) {
  // Newest first; rows made in the same second keep one order from page to page.
  constexpr std::string_view kOrder = "ORDER BY created_at DESC, rowid DESC";
  std::string lowered = text::lower(text::trim(query));
  std::vector<Asset> page;
  std::uint64_t matching = 0;  // the user's rows that pass: the built-ins come after them
  if (lowered.empty() && tags.empty()) {
    // Without a filter the database pages the rows itself: a page reads its
    // own rows, not every item of the kind.
    auto conn = db.lock();
    auto rows = conn.query_all(fmt::format("SELECT {} FROM asset WHERE kind = ?1 {} LIMIT ?2 OFFSET ?3", COLUMNS, kOrder),
                               asset_from_row, kind_text(kind), limit, offset);
    if (!rows) return pass(rows);
    page = std::move(*rows);
    // The count matters only when the page has room left for built-ins. It is read under the same
    // lock as the page, so the two agree.
    if (page.size() < limit) {
      auto count = conn.query_one("SELECT COUNT(*) FROM asset WHERE kind = ?1",
                                  [](const db::Statement& row) { return row.u32(0); }, kind_text(kind));
      if (!count) return pass(count);
      matching = *count;
    }
  } else {
    // The user's rows pass the same test as the built-ins: one case rule for both.
    auto rows = [&] {
      auto conn = db.lock();
      return conn.query_all(fmt::format("SELECT {} FROM asset WHERE kind = ?1 {}", COLUMNS, kOrder), asset_from_row,
                            kind_text(kind));
    }();
    if (!rows) return pass(rows);
    std::erase_if(*rows, [&](const Asset& asset) { return !passes(asset, lowered, tags); });
    // Counted after filtering, because the offset refers to matching rows only.
    matching = rows->size();
    // An offset at or beyond the end takes nothing here and leaves the page to the built-ins.
    for (std::uint64_t i = offset; i < rows->size() && page.size() < limit; ++i) page.push_back(std::move((*rows)[i]));
  }
  if (page.size() < limit) {
    BROLVEK_TRY(builtins, builtin_assets(db, kind, query, tags));
    // How many built-ins earlier pages have already shown. While the offset still lies within the
    // user's rows, that is none.
    std::uint64_t skip = offset > matching ? offset - matching : 0;
    for (std::uint64_t i = skip; i < builtins->size() && page.size() < limit; ++i) {
      page.push_back(std::move((*builtins)[i]));
    }
  }
  return page;
}

Result<std::vector<std::string>> tags_for_kind(db::Db& db, AssetKind kind) {
  // Tags are counted by exact text, so "Rain" and "rain" are two entries.
  std::map<std::string, std::uint32_t> counts;
  {
    // The inner block ends the lock before the built-ins are fetched.
    auto conn = db.lock();
    auto rows = conn.query_all("SELECT tags FROM asset WHERE kind = ?1",
                               [](const db::Statement& row) { return row.text(0); }, kind_text(kind));
    if (!rows) return pass(rows);
    for (const auto& stored : *rows) {
      // A damaged tags text counts as no tags here rather than failing the list.
      auto tags = decode_tags(stored);
      if (!tags) continue;
      for (const auto& tag : *tags) ++counts[tag];
    }
  }
  // Tags of hidden built-ins, or of those whose file is missing, do not count, as those items are
  // not in this list.
  BROLVEK_TRY(builtins, builtin_assets(db, kind, "", {}));
  for (const auto& item : *builtins) {
    for (const auto& tag : item.tags) ++counts[tag];
  }
  std::vector<std::pair<std::string, std::uint32_t>> ordered(counts.begin(), counts.end());
  // The map gives byte order; a stable sort by count keeps it among equals.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  out.reserve(ordered.size());
  for (auto& [tag, n] : ordered) out.push_back(std::move(tag));
  return out;
}

Result<std::string> path_by_id(db::Db& db, std::string_view id) {
  auto conn = db.lock();
  auto path = conn.query_one("SELECT path FROM asset WHERE id = ?1", [](const db::Statement& row) { return row.text(0); },
                             id);
  if (!path) return error::fail(not_found(id));
  return path;
}

// Built-in paths are composed from the current assets root at each call, while a user's path is
// returned as the table holds it.
Result<std::string> resolve_path(db::Db& db, std::string_view id) {
  if (is_builtin_id(id)) {
    const auto* entry = builtin_entry(id);
    if (!entry) return error::fail(not_found(id));
    // The root can be dereferenced because builtin_entry() returns null when it is not set.
    return (*config::assets::root_if_set() / entry->path).string();
  }
  return path_by_id(db, id);
}

Result<std::pair<std::string, AssetKind>> resolve_path_and_kind(db::Db& db, std::string_view id) {
  if (is_builtin_id(id)) {
    const auto* entry = builtin_entry(id);
    if (!entry) return error::fail(not_found(id));
    return std::pair{(*config::assets::root_if_set() / entry->path).string(), entry->kind};
  }
  auto conn = db.lock();
  auto row = conn.query_one(
      "SELECT path, kind FROM asset WHERE id = ?1",
      [](const db::Statement& r) -> Result<std::pair<std::string, std::string>> {
        BROLVEK_TRY(path, r.text(0));
        BROLVEK_TRY(kind, r.text(1));
        return std::pair{std::move(*path), std::move(*kind)};
      },
      id);
  if (!row) return error::fail(not_found(id));
  // The kind is parsed outside the query, so a damaged kind is reported as an internal error and
  // not as a missing asset.
  BROLVEK_TRY(kind, kind_from_row(row->second));
  return std::pair{std::move(row->first), *kind};
}

bool is_muted(db::Db& db, std::string_view id) {
  // Built-ins count as muted without a look at the table, where they have no flag of their own.
  if (is_builtin_id(id)) return true;
  auto conn = db.lock();
  auto muted = conn.query_one("SELECT muted FROM asset WHERE id = ?1",
                              [](const db::Statement& row) { return row.boolean(0); }, id);
  // When the row is missing or cannot be read, the answer is muted.
  return muted.value_or(true);
}

// Description and tags are not part of the statement, so the table's defaults decide them; the row
// is read back to return what was really stored.
Result<Asset> insert(db::Db& db, const NewAsset& asset) {
  auto conn = db.lock();
  std::string id = db::new_id();
  BROLVEK_TRY(inserted, conn.execute(
      "INSERT INTO asset (id, kind, name, path, source_url, duration_ms, muted)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      id, kind_text(asset.kind), asset.name, asset.path, asset.source_url, asset.duration_ms, asset.muted));
  return read_back(conn, id);
}

// Only the last path component is kept, so /a/x.png and /b/x.png give the single name x.png.
Result<std::set<std::string>> stored_file_names(db::Db& db) {
  auto conn = db.lock();
  BROLVEK_TRY(paths, conn.query_all("SELECT path FROM asset", [](const db::Statement& row) { return row.text(0); }));
  std::set<std::string> names;
  for (const auto& path : *paths) names.insert(std::filesystem::path(path).filename().string());
  return names;
}

// Replaces name, description and the whole tag list; tags are not merged with the earlier ones.
Result<Asset> update_row(db::Db& db, std::string_view id, std::string_view name, std::string_view description,
                         const std::vector<std::string>& tags) {
  auto conn = db.lock();
  // Encoded before the update, so tags that cannot be written leave the row untouched.
  BROLVEK_TRY(encoded, encode_tags(tags));
  BROLVEK_TRY(changed, conn.execute(
      "UPDATE asset\n"
      "SET name = ?2, description = ?3, tags = ?4, updated_at = datetime('now')\n"
      "WHERE id = ?1",
      id, name, description, *encoded));
  // SQLite counts a matched row as changed even when the values are the same, so zero means that
  // the id does not exist.
  if (*changed == 0) return error::fail(not_found(id));
  return read_back(conn, id);
}

// Deletes the row only; the file at its path is not touched here.
Result<void> delete_row(db::Db& db, std::string_view id) {
  auto conn = db.lock();
  BROLVEK_TRY(removed, conn.execute("DELETE FROM asset WHERE id = ?1", id));
  // Unlike removing a setting, deleting an asset that is not there is an error.
  if (*removed == 0) return error::fail(not_found(id));
  return {};
}

}  // namespace store::asset
