#include "store/config_preset.hpp"

#include <fmt/core.h>

#include "json/record.hpp"
#include "store/text.hpp"

namespace store::config_preset {

using db::pass;

namespace {

Result<ConfigPreset> read_config(RawPreset raw) {
  auto config = json::record::read<PresetConfig>(raw.config);
  if (!config) return pass(config);
  return ConfigPreset{std::move(raw.id), std::move(raw.name), std::move(*config), std::move(raw.created_at),
                      std::move(raw.updated_at)};
}

}  // namespace

Result<RawPreset> from_row(const db::Statement& row) {
  RawPreset raw;
  std::string* fields[] = {&raw.id, &raw.name, &raw.config, &raw.created_at, &raw.updated_at};
  for (int col = 0; col < 5; ++col) {
    auto value = row.text(col);
    if (!value) return pass(value);
    *fields[col] = std::move(*value);
  }
  return raw;
}

Result<std::vector<ConfigPreset>> list(db::Db& db) {
  auto conn = db.lock();
  auto rows = conn.query_all(fmt::format("SELECT {} FROM config_preset ORDER BY updated_at DESC", COLUMNS), from_row);
  if (!rows) return pass(rows);
  std::vector<ConfigPreset> presets;
  for (auto& raw : *rows) {
    auto preset = read_config(std::move(raw));
    if (!preset) return pass(preset);
    presets.push_back(std::move(*preset));
  }
  return presets;
}

Result<ConfigPreset> save(db::Db& db, const SaveConfigPreset& input) {
  std::string name(text::trim(input.name));
  if (name.empty()) return error::fail(error::invalid_input(i18n::msg("error.configPreset.nameRequired")));
  auto config = json::record::write(input.config);
  if (!config) return pass(config);
  std::string id = db::new_id();
  auto conn = db.lock();
  auto upserted = conn.execute(
      "INSERT INTO config_preset (id, name, config) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(name) DO UPDATE SET name = excluded.name, config = excluded.config, "
      "updated_at = datetime('now')",
      id, name, *config);
  if (!upserted) return pass(upserted);
  auto raw = conn.query_one(fmt::format("SELECT {} FROM config_preset WHERE name = ?1", COLUMNS), from_row, name);
  if (!raw) return pass(raw);
  return read_config(std::move(*raw));
}

Result<void> remove(db::Db& db, std::string_view id) {
  auto conn = db.lock();
  auto removed = conn.execute("DELETE FROM config_preset WHERE id = ?1", id);
  if (!removed) return pass(removed);
  if (*removed == 0) return error::fail(error::not_found(fmt::format("Config preset not found: {}", id)));
  return {};
}

}  // namespace store::config_preset
