#pragma once
// The user's saved text-block and caption styles (table style_preset). The
// style document belongs to the interface; it is stored and given back whole.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "error/error.hpp"
#include "json/record.hpp"

namespace store::style_preset {

using error::Result;
using Json = nlohmann::ordered_json;
// Objects of a style keep their keys in ascending byte order at every depth.
using Style = nlohmann::json;

inline constexpr std::string_view COLUMNS = "id, name, kind, style, created_at, updated_at";

struct StylePreset {
  std::string id;
  std::string name;
  std::string kind;
  Style style;
  std::string created_at;
  std::string updated_at;
};

// Written by `to_json`, which keeps the style's key order.
constexpr auto describe_json(const StylePreset*) {
  using namespace json::record;
  using P = StylePreset;
  return record<P>("StylePreset", field("id", &P::id), field("name", &P::name), field("kind", &P::kind),
                   field("style", &P::style), field("created_at", &P::created_at), field("updated_at", &P::updated_at));
}

struct SaveStylePreset {
  std::string name;
  std::string kind;
  Style style;
};

constexpr auto describe_json(const SaveStylePreset*) {
  using namespace json::record;
  return record<SaveStylePreset>("SaveStylePreset", field("name", &SaveStylePreset::name),
                                 field("kind", &SaveStylePreset::kind), field("style", &SaveStylePreset::style));
}

Json to_json(const StylePreset& preset);

// The six texts of a row, the style still as text.
struct RawRow {
  std::string id, name, kind, style, created_at, updated_at;
};
Result<RawRow> from_row(const db::Statement& row);

// The kind's presets (kind compared exactly), oldest first.
Result<std::vector<StylePreset>> list(db::Db& db, std::string_view kind);
// Upserts by kind and name (the name without regard to the case of A to Z).
Result<StylePreset> save(db::Db& db, const SaveStylePreset& input);
// NotFound "Style preset not found: {id}" when no row has the id.
Result<void> remove(db::Db& db, std::string_view id);

}  // namespace store::style_preset
