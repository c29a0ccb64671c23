#pragma once
// The media library: the user's imported media (table asset) merged with the
// built-in catalogue items, to which the user's edits and deletions (table
// library_default_override) are applied when they are read.
//
// Ids: a user asset has a random UUID; a built-in item is "builtin:" followed
// by its path relative to the assets root.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "error/error.hpp"
#include "json/record.hpp"

namespace config::library {
struct DefaultAsset;
}

namespace store::asset {

using error::Result;
using Json = nlohmann::ordered_json;

enum class AssetKind { Image, Song, Footage, Sfx };

std::string_view kind_text(AssetKind kind);
// Exactly one of "image", "song", "footage", "sfx".
std::optional<AssetKind> parse_kind(std::string_view text);

constexpr auto describe_json(const AssetKind*) {
  using namespace json::record;
  return enumeration<AssetKind>("AssetKind", name(AssetKind::Image, "image"), name(AssetKind::Song, "song"),
                                name(AssetKind::Footage, "footage"), name(AssetKind::Sfx, "sfx"));
}

struct Asset {
  std::string id;
  AssetKind kind = AssetKind::Image;
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  std::string path;
  bool is_builtin = false;
  std::optional<std::string> source_url;
  std::optional<std::int64_t> duration_ms;
  bool muted = true;
  std::string created_at;
  std::string updated_at;
};

// The record the interface is given, described for its generated type; the
// JSON form below writes these keys in this order.
constexpr auto describe_json(const Asset*) {
  using namespace json::record;
  return record<Asset>("Asset", field("id", &Asset::id), field("kind", &Asset::kind), field("name", &Asset::name),
                       field("description", &Asset::description), field("tags", &Asset::tags),
                       field("path", &Asset::path), field("is_builtin", &Asset::is_builtin),
                       field("source_url", &Asset::source_url), field("duration_ms", &Asset::duration_ms),
                       field("muted", &Asset::muted), field("created_at", &Asset::created_at),
                       field("updated_at", &Asset::updated_at));
}

// The twelve keys in order; absent optionals as null. Written by hand: a name
// that is not UTF-8 (a file's own name) is still listed.
Json to_json(const Asset& asset);

struct NewAsset {
  AssetKind kind = AssetKind::Image;
  std::string name;
  std::string path;  // the copy in the library directory
  std::optional<std::string> source_url;
  std::optional<std::int64_t> duration_ms;
  bool muted = true;
};

inline constexpr std::string_view COLUMNS =
    "id, kind, name, description, tags, path, is_builtin,\n"
    "source_url, duration_ms, muted, created_at, updated_at";

inline constexpr std::string_view kBuiltinPrefix = "builtin:";
// Starting with the prefix; "builtin:" alone is a built-in id naming no item.
bool is_builtin_id(std::string_view id);

// A tags text: a JSON array of strings and nothing after it but white space.
Result<std::vector<std::string>> decode_tags(std::string_view text);
Result<std::string> encode_tags(const std::vector<std::string>& tags);

Result<Asset> asset_from_row(const db::Statement& row);

// NotFound "Asset not found: {id}".
error::AppError not_found(std::string_view id);
// The catalogue entry a built-in id names; none for other ids, unknown
// paths, or while the assets root is not set.
const config::library::DefaultAsset* builtin_entry(std::string_view id);

// The kind's user assets, newest first, then its visible built-in items.
Result<std::vector<Asset>> list_by_kind(db::Db& db, AssetKind kind);
// One page of the filtered list: user rows first, then built-in items. Both
// sides match alike: every wanted tag exactly, and the trimmed query as a
// substring of the name, the description or a tag, in lower case.
Result<std::vector<Asset>> list_page(db::Db& db, AssetKind kind, std::string_view query,
                                     const std::vector<std::string>& tags, std::uint32_t limit, std::uint32_t offset);
// The kind's visible, downloaded built-in items passing the filter, in catalogue order.
Result<std::vector<Asset>> builtin_assets(db::Db& db, AssetKind kind, std::string_view query,
                                          const std::vector<std::string>& tags);
// Every tag of the kind's items, most used first, then in byte order.
Result<std::vector<std::string>> tags_for_kind(db::Db& db, AssetKind kind);

Result<std::string> resolve_path(db::Db& db, std::string_view id);
Result<std::pair<std::string, AssetKind>> resolve_path_and_kind(db::Db& db, std::string_view id);
// Built-in items are muted; an unknown id or a failed read answers true.
bool is_muted(db::Db& db, std::string_view id);
Result<std::string> path_by_id(db::Db& db, std::string_view id);

Result<Asset> insert(db::Db& db, const NewAsset& asset);
// The file names (last path component) of every stored item's file.
Result<std::set<std::string>> stored_file_names(db::Db& db);
Result<Asset> update_row(db::Db& db, std::string_view id, std::string_view name, std::string_view description,
                         const std::vector<std::string>& tags);
Result<void> delete_row(db::Db& db, std::string_view id);

}  // namespace store::asset
