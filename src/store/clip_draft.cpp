#include "store/clip_draft.hpp"

#include <fmt/core.h>

#include "store/row_json.hpp"

namespace store::clip_draft {

namespace {

using db::pass;

constexpr std::string_view kSelect = "SELECT clip_id, draft, created_at, updated_at FROM clip_draft WHERE clip_id = ?1";

Result<ClipDraft> read_row(const db::Statement& row) {
  ClipDraft out;
  auto clip_id = row.text(0);
  if (!clip_id) return pass(clip_id);
  out.clip_id = std::move(*clip_id);
  auto draft = row.text(1);
  if (!draft) return pass(draft);
  auto created = row.text(2);
  if (!created) return pass(created);
  out.created_at = std::move(*created);
  auto updated = row.text(3);
  if (!updated) return pass(updated);
  out.updated_at = std::move(*updated);
  // The interface owns this document: a damaged one is reported, not hidden.
  auto parsed = row_json::parse(*draft);
  if (!parsed) return error::fail(error::json(fmt::format("stored draft of clip {} is not JSON", out.clip_id)));
  out.draft = std::move(*parsed);
  return out;
}

// Unicode white space, as trimming defines it.
bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      ++i;
      continue;
    }
    // Multi-byte white space: U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
    auto rest = text.substr(i);
    static constexpr std::string_view kWide[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80"};
    bool matched = false;
    for (std::string_view space : kWide) {
      if (rest.starts_with(space)) {
        i += space.size();
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

}  // namespace

Json to_json(const ClipDraft& draft) {
  Json out = Json::object();
  out["clip_id"] = draft.clip_id;
  out["draft"] = draft.draft;
  out["created_at"] = draft.created_at;
  out["updated_at"] = draft.updated_at;
  return out;
}

Result<std::optional<ClipDraft>> get(db::Db& db, std::string_view clip_id) {
  db::Conn conn = db.lock();
  return conn.query_optional(kSelect, read_row, clip_id);
}

Result<ClipDraft> save(db::Db& db, std::string_view clip_id, const Json& draft) {
  if (is_blank(clip_id)) return error::fail(error::invalid_input(i18n::msg("error.draft.clipRequired")));
  if (draft.is_null()) return error::fail(error::invalid_input(i18n::msg("error.draft.required")));
  auto text = row_json::dump(draft);
  if (!text) return pass(text);
  db::Conn conn = db.lock();
  auto stored = conn.execute(
      "INSERT INTO clip_draft (clip_id, draft) VALUES (?1, ?2)\n"
      "ON CONFLICT(clip_id) DO UPDATE SET\n"
      "draft = excluded.draft,\n"
      "updated_at = datetime('now')",
      clip_id, *text);
  if (!stored) return pass(stored);
  return conn.query_one(kSelect, read_row, clip_id);
}

Result<void> remove(db::Db& db, std::string_view clip_id) {
  db::Conn conn = db.lock();
  return db::done(conn.execute("DELETE FROM clip_draft WHERE clip_id = ?1", clip_id));
}

}  // namespace store::clip_draft
