/*
 * Stores configurations under a unique name and reads them back in two steps: a row is first
 * copied out as plain text, then its config is decoded into a PresetConfig. list decodes only
 * after the query has returned its rows; save returns the row as stored rather than its input.
 */
#include "store/config_preset.hpp"

#include <fmt/core.h>

#include "json/record.hpp"
#include "store/text.hpp"
#include "error/try.hpp"

namespace store::config_preset {

using db::pass;

namespace {

Result<ConfigPreset> read_config(RawPreset raw) {
  BROLVEK_TRY(config, json::record::read<PresetConfig>(raw.config));
  return ConfigPreset{std::move(raw.id), std::move(raw.name), std::move(*config), std::move(raw.created_at),
                      std::move(raw.updated_at)};
}

}  // namespace

Result<RawPreset> from_row(const db::Statement& row) {
  RawPreset raw;
  // The order must be that of COLUMNS, since column n goes into the nth pointer.
  std::string* fields[] = {&raw.id, &raw.name, &raw.config, &raw.created_at, &raw.updated_at};
  for (int col = 0; col < 5; ++col) {
    BROLVEK_TRY(value, row.text(col));
    *fields[col] = std::move(*value);
  }
  return raw;
}

Result<std::vector<ConfigPreset>> list(db::Db& db) {
  auto conn = db.lock();
  BROLVEK_TRY(rows, conn.query_all(fmt::format("SELECT {} FROM config_preset ORDER BY updated_at DESC", COLUMNS), from_row));
  std::vector<ConfigPreset> presets;
  for (auto& raw : *rows) {
    BROLVEK_TRY(preset, read_config(std::move(raw)));
    presets.push_back(std::move(*preset));
  }
  return presets;
}

Result<ConfigPreset> save(db::Db& db, const SaveConfigPreset& input) {
  // The trimmed name is what is stored and matched, so " A " replaces the preset "A".
  std::string name(text::trim(input.name));
  if (name.empty()) return error::fail(error::invalid_input(i18n::msg("error.configPreset.nameRequired")));
  BROLVEK_TRY(config, json::record::write(input.config));
  std::string id = db::new_id();
  auto conn = db.lock();
  BROLVEK_TRY(upserted, conn.execute(
      "INSERT INTO config_preset (id, name, config) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(name) DO UPDATE SET name = excluded.name, config = excluded.config, "
      "updated_at = datetime('now')",
      id, name, *config));
  // Looked up by name, not by id: when the name already existed, the upsert kept that row's id and
  // the new one was never used.
  BROLVEK_TRY(raw, conn.query_one(fmt::format("SELECT {} FROM config_preset WHERE name = ?1", COLUMNS), from_row, name));
  return read_config(std::move(*raw));
}

Result<void> remove(db::Db& db, std::string_view id) {
  auto conn = db.lock();
  BROLVEK_TRY(removed, conn.execute("DELETE FROM config_preset WHERE id = ?1", id));
  if (*removed == 0) return error::fail(error::not_found(fmt::format("Config preset not found: {}", id)));
  return {};
}

}  // namespace store::config_preset
