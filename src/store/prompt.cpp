/*
 * Stores, lists and deletes prompt presets, and converts them between rows, structs and JSON. A
 * new preset gets its name from its own text, is inserted, and is then read back through from_row,
 * the same reader that list uses. Both queries select COLUMNS, whose order from_row relies on by
 * index.
 */
#include "store/prompt.hpp"

#include <fmt/core.h>

#include "store/text.hpp"
#include "error/try.hpp"

namespace store::prompt {

using db::pass;

std::string_view kind_text(PromptKind kind) { return kind == PromptKind::Edit ? "edit" : "detect"; }

// The match is case-sensitive, so "Edit" gives nullopt; unlike from_row, nothing falls back to
// Detect.
std::optional<PromptKind> parse_kind(std::string_view text) {
  if (text == "detect") return PromptKind::Detect;
  if (text == "edit") return PromptKind::Edit;
  return std::nullopt;
}

Json to_json(const PromptPreset& preset) {
  Json out = Json::object();
  out["id"] = preset.id;
  out["kind"] = kind_text(preset.kind);
  out["name"] = preset.name;
  out["prompt_text"] = preset.prompt_text;
  out["is_builtin"] = preset.is_builtin;
  out["created_at"] = preset.created_at;
  out["updated_at"] = preset.updated_at;
  return out;
}

// For "\n  Find jokes \r\nmore" the first line is blank and skipped, and the second gives "Find
// jokes". A line of 61 characters becomes its first 60 plus the ellipsis. Text with only blank
// lines gives an empty name.
std::string name_from_text(std::string_view prompt_text) {
  constexpr std::size_t kMaxChars = 60;
  std::string_view rest = prompt_text;
  while (true) {
    std::size_t end = rest.find('\n');
    // On the last line end is npos, and substr then takes all that remains.
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty()) {
      if (text::length(line) <= kMaxChars) return std::string(line);
      return std::string(text::prefix(line, kMaxChars)) + "\u2026";
    }
    if (end == std::string_view::npos) return {};
    rest.remove_prefix(end + 1);
  }
}

Result<PromptPreset> from_row(const db::Statement& row) {
  PromptPreset p;
  auto id = row.text(0);
  auto kind = row.text(1);
  auto name = row.text(2);
  auto body = row.text(3);
  auto builtin = row.boolean(4);
  auto created = row.text(5);
  auto updated = row.text(6);
  // Every column is checked before a value is moved out. builtin is tested apart because its
  // Result holds a bool and cannot share the pointer list.
  for (const auto* failed : {&id, &kind, &name, &body, &created, &updated}) {
    if (!*failed) return pass(*failed);
  }
  if (!builtin) return pass(builtin);
  p.id = std::move(*id);
  p.kind = *kind == "edit" ? PromptKind::Edit : PromptKind::Detect;
  p.name = std::move(*name);
  p.prompt_text = std::move(*body);
  p.is_builtin = *builtin;
  p.created_at = std::move(*created);
  p.updated_at = std::move(*updated);
  return p;
}

Result<std::vector<PromptPreset>> list(db::Db& db, PromptKind kind) {
  auto conn = db.lock();
  return conn.query_all(fmt::format("SELECT {} FROM prompt_preset WHERE kind = ?1 ORDER BY created_at DESC", COLUMNS),
                        from_row, kind_text(kind));
}

Result<PromptPreset> create(db::Db& db, PromptKind kind, std::string_view prompt_text) {
  std::string id = db::new_id();
  std::string name = name_from_text(prompt_text);
  auto conn = db.lock();
  BROLVEK_TRY(inserted, conn.execute(
      "INSERT INTO prompt_preset (id, kind, name, prompt_text, is_builtin) VALUES (?1, ?2, ?3, ?4, 0)", id,
      kind_text(kind), name, prompt_text));
  // The insert leaves created_at and updated_at to the database, so the row is read back to return
  // them.
  return conn.query_one(fmt::format("SELECT {} FROM prompt_preset WHERE id = ?1", COLUMNS), from_row, id);
}

Result<void> remove(db::Db& db, std::string_view id) {
  auto conn = db.lock();
  BROLVEK_TRY(removed, conn.execute("DELETE FROM prompt_preset WHERE id = ?1", id));
  // Deleting an unknown id is no SQL error; the count of removed rows is what reveals it.
  if (*removed == 0) return error::fail(error::not_found(fmt::format("Prompt preset not found: {}", id)));
  return {};
}

}  // namespace store::prompt
