/*
 * Saves, lists and deletes named style presets, whose style is kept as JSON text. Reading takes
 * two steps: from_row copies the columns as plain text, and parse_row then turns the style text
 * into JSON, failing if it is not valid. Saving under a kind and name already in use overwrites
 * that preset.
 */
#include "store/style_preset.hpp"

#include <fmt/core.h>

#include "store/row_json.hpp"
#include "store/text.hpp"
#include "error/try.hpp"

namespace store::style_preset {

using db::pass;

namespace {

Result<StylePreset> parse_row(RawRow raw) {
  auto style = row_json::parse(raw.style);
  if (!style) return error::fail(error::json(fmt::format("stored style is not valid JSON: {}", raw.id)));
  return StylePreset{std::move(raw.id),   std::move(raw.name),       std::move(raw.kind),
                     Style(*style),       std::move(raw.created_at), std::move(raw.updated_at)};
}

}  // namespace

Json to_json(const StylePreset& preset) {
  Json out = Json::object();
  out["id"] = preset.id;
  out["name"] = preset.name;
  out["kind"] = preset.kind;
  out["style"] = Json::parse(preset.style.dump());
  out["created_at"] = preset.created_at;
  out["updated_at"] = preset.updated_at;
  return out;
}

Result<RawRow> from_row(const db::Statement& row) {
  RawRow raw;
  // The order of these pointers must match the column order of COLUMNS, since each column is
  // stored by its index.
  std::string* fields[] = {&raw.id, &raw.name, &raw.kind, &raw.style, &raw.created_at, &raw.updated_at};
  for (int col = 0; col < 6; ++col) {
    BROLVEK_TRY(value, row.text(col));
    *fields[col] = std::move(*value);
  }
  return raw;
}

Result<std::vector<StylePreset>> list(db::Db& db, std::string_view kind) {
  // The lambda limits the connection to the query, so the styles are parsed after it is released.
  auto rows = [&] {
    auto conn = db.lock();
    return conn.query_all(fmt::format("SELECT {} FROM style_preset WHERE kind = ?1 ORDER BY created_at ASC", COLUMNS),
                          from_row, kind);
  }();
  if (!rows) return pass(rows);
  std::vector<StylePreset> presets;
  presets.reserve(rows->size());
  for (auto& raw : *rows) {
    // One row with an unreadable style fails the whole list instead of being left out.
    BROLVEK_TRY(preset, parse_row(std::move(raw)));
    presets.push_back(std::move(*preset));
  }
  return presets;
}

// The name is stored trimmed, so " Bold " and "Bold" are the same preset within a kind. The kind
// is only tested for being blank and is stored as given.
Result<StylePreset> save(db::Db& db, const SaveStylePreset& input) {
  std::string name(text::trim(input.name));
  if (name.empty()) return error::fail(error::invalid_input(i18n::msg("error.style.nameRequired")));
  if (text::trim(input.kind).empty()) return error::fail(error::invalid_input(i18n::msg("error.style.kindRequired")));
  std::string style;
  // dump throws on text that is not UTF-8; the exception is turned into a Json error here, before
  // the database is touched.
  try {
    style = input.style.dump();
  } catch (const nlohmann::json::exception& e) {
    return error::fail(error::json(e.what()));
  }
  std::string id = db::new_id();
  auto conn = db.lock();
  // On conflict the existing row keeps its id and created_at, and the new id goes unused.
  BROLVEK_TRY(upserted, conn.execute(
      "INSERT INTO style_preset (id, name, kind, style) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(kind, name) DO UPDATE SET name = excluded.name, style = excluded.style, "
      "updated_at = datetime('now')",
      id, name, input.kind, style));
  // The lookup uses kind and name because the new id is not in the table when an existing preset
  // was updated.
  auto raw = conn.query_one(fmt::format("SELECT {} FROM style_preset WHERE kind = ?1 AND name = ?2", COLUMNS),
                            from_row, input.kind, name);
  if (!raw) return pass(raw);
  return parse_row(std::move(*raw));
}

Result<void> remove(db::Db& db, std::string_view id) {
  auto conn = db.lock();
  BROLVEK_TRY(removed, conn.execute("DELETE FROM style_preset WHERE id = ?1", id));
  if (*removed == 0) return error::fail(error::not_found(fmt::format("Style preset not found: {}", id)));
  return {};
}

}  // namespace store::style_preset
