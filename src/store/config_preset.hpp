#pragma once
// Saved Get Clips configurations (table config_preset), named without regard
// to the case of A to Z: saving under an existing name replaces that preset.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "domain/config_preset.hpp"
#include "error/error.hpp"

namespace store::config_preset {

using error::Result;
using Json = nlohmann::ordered_json;
using domain::config_preset::PresetConfig;
using domain::config_preset::SaveConfigPreset;

inline constexpr std::string_view COLUMNS = "id, name, config, created_at, updated_at";

struct ConfigPreset {
  std::string id;
  std::string name;
  PresetConfig config;
  std::string created_at;
  std::string updated_at;
};
// "config" as a nested object.
constexpr auto describe_json(const ConfigPreset*) {
  using namespace json::record;
  using P = ConfigPreset;
  return record<P>("ConfigPreset", field("id", &P::id), field("name", &P::name), field("config", &P::config),
                   field("created_at", &P::created_at), field("updated_at", &P::updated_at));
}

// One row with its config still as text.
struct RawPreset {
  std::string id, name, config, created_at, updated_at;
};
Result<RawPreset> from_row(const db::Statement& row);

// Most recently saved first; one unreadable config fails the whole list.
Result<std::vector<ConfigPreset>> list(db::Db& db);
Result<ConfigPreset> save(db::Db& db, const SaveConfigPreset& input);
// NotFound "Config preset not found: {id}" when no row has the id.
Result<void> remove(db::Db& db, std::string_view id);

}  // namespace store::config_preset
