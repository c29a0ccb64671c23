/*
 * Keeps a clip's draft in the one clip_draft row with its id, and offers two ways through that
 * table. One decodes the draft into a Json tree on reading and serializes it on saving; the other
 * handles it as text throughout, for large drafts. In the text way draft_text has to run before
 * save_text, because it makes the checks and save_text makes none. Both write with the same
 * upsert, so a row saved by one reads back through the other.
 */
#include "store/clip_draft.hpp"

#include <fmt/core.h>

#include <array>

#include "store/row_json.hpp"
#include "store/text.hpp"
#include "error/try.hpp"

namespace store::clip_draft {

namespace {

using db::pass;

// Both row readers fetch by index, so this column order is part of their contract: 0 is the id, 1
// the draft, 2 and 3 the times.
constexpr std::string_view kSelect = "SELECT clip_id, draft, created_at, updated_at FROM clip_draft WHERE clip_id = ?1";

Result<ClipDraft> read_row(const db::Statement& row) {
  ClipDraft out;
  BROLVEK_TRY(clip_id, row.text(0));
  out.clip_id = std::move(*clip_id);
  BROLVEK_TRY(draft, row.text(1));
  BROLVEK_TRY(created, row.text(2));
  out.created_at = std::move(*created);
  BROLVEK_TRY(updated, row.text(3));
  out.updated_at = std::move(*updated);
  // The interface owns this document: a damaged one is reported, not hidden.
  auto parsed = row_json::parse(*draft);
  if (!parsed) return error::fail(error::json(fmt::format("stored draft of clip {} is not JSON", out.clip_id)));
  out.draft = std::move(*parsed);
  return out;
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

// The checks every save makes, in order, before anything is stored.
Result<void> check(std::string_view clip_id, bool draft_is_null) {
  // Trimming serves the test alone: an id of blanks is refused, but an accepted id is stored with
  // its blanks as given.
  if (text::trim(clip_id).empty()) return error::fail(error::invalid_input(i18n::msg("error.draft.clipRequired")));
  if (draft_is_null) return error::fail(error::invalid_input(i18n::msg("error.draft.required")));
  return {};
}

// Takes the caller's connection so that a read-back can follow under the same lock. created_at is
// not in the update, so it keeps the value of the first save while updated_at moves on.
Result<void> store_text(db::Conn& conn, std::string_view clip_id, const std::string& text) {
  return db::done(conn.execute(
      "INSERT INTO clip_draft (clip_id, draft) VALUES (?1, ?2)\n"
      "ON CONFLICT(clip_id) DO UPDATE SET\n"
      "draft = excluded.draft,\n"
      "updated_at = datetime('now')",
      clip_id, text));
}

Result<ClipDraft> save(db::Db& db, std::string_view clip_id, const Json& draft) {
  if (auto checked = check(clip_id, draft.is_null()); !checked) return pass(checked);
  // Serialized before the lock is taken, so a big draft does not hold up other users of the
  // database.
  BROLVEK_TRY(text, row_json::dump(draft));
  db::Conn conn = db.lock();
  if (auto stored = store_text(conn, clip_id, *text); !stored) return pass(stored);
  return conn.query_one(kSelect, read_row, clip_id);
}

Result<std::string> draft_text(std::string_view clip_id, const nlohmann::json& draft) {
  if (auto checked = check(clip_id, draft.is_null()); !checked) return pass(checked);
  // dump throws on strings that are not valid UTF-8; here that becomes a Json error instead of
  // leaving the function as an exception.
  try {
    return draft.dump();
  } catch (const nlohmann::json::exception& e) {
    return error::fail(error::json(e.what()));
  }
}

namespace {

using TextRow = std::array<std::string, 4>;  // clip_id, draft, created_at, updated_at

Result<TextRow> read_text_row(const db::Statement& row) {
  TextRow out;
  for (int i = 0; i < 4; ++i) {
    BROLVEK_TRY(value, row.text(i));
    out[static_cast<std::size_t>(i)] = std::move(*value);
  }
  return out;
}

// ClipDraft's JSON with the stored document put in as it is: a draft of many
// megabytes is never decoded or copied into a tree.
std::string answer_text(const TextRow& row) {
  const auto& [id, draft, created_at, updated_at] = row;
  const auto quoted = [](const std::string& value) { return nlohmann::json(value).dump(); };
  std::string out;
  // The keys and punctuation take 49 characters, the id's quotes 2 and two quoted 19-character
  // times 42, 93 in all, so 100 spares a reallocation unless the id needs many escapes.
  out.reserve(draft.size() + id.size() + 100);
  out += R"({"clip_id":)" + quoted(id) + R"(,"draft":)";
  out += draft;
  out += R"(,"created_at":)" + quoted(created_at) + R"(,"updated_at":)" + quoted(updated_at) + "}";
  return out;
}

}  // namespace

Result<std::string> save_text(db::Db& db, std::string_view clip_id, const std::string& text) {
  // The database is locked no longer than the write and the row's times take:
  // the stored text is the text given.
  auto times = [&]() -> Result<std::array<std::string, 2>> {
    db::Conn conn = db.lock();
    if (auto stored = store_text(conn, clip_id, text); !stored) return pass(stored);
    return conn.query_one(
        "SELECT created_at, updated_at FROM clip_draft WHERE clip_id = ?1",
        [](const db::Statement& row) -> Result<std::array<std::string, 2>> {
          BROLVEK_TRY(created, row.text(0));
          BROLVEK_TRY(updated, row.text(1));
          return std::array<std::string, 2>{std::move(*created), std::move(*updated)};
        },
        clip_id);
  }();
  if (!times) return pass(times);
  return answer_text({std::string(clip_id), text, (*times)[0], (*times)[1]});
}

Result<std::optional<std::string>> get_text(db::Db& db, std::string_view clip_id) {
  // The inner scope gives the connection back before the text is scanned and the answer built,
  // both of which grow with the draft.
  auto row = [&] {
    db::Conn conn = db.lock();
    return conn.query_optional(kSelect, read_text_row, clip_id);
  }();
  if (!row) return pass(row);
  if (!*row) return std::optional<std::string>();
  // Checked without building a tree, in time linear in its length.
  if (!nlohmann::json::accept((**row)[1])) {
    return error::fail(error::json(fmt::format("stored draft of clip {} is not JSON", (**row)[0])));
  }
  return std::optional<std::string>(answer_text(**row));
}

Result<void> remove(db::Db& db, std::string_view clip_id) {
  db::Conn conn = db.lock();
  return db::done(conn.execute("DELETE FROM clip_draft WHERE clip_id = ?1", clip_id));
}

}  // namespace store::clip_draft
