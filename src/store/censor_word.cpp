/*
 * Keeps a case-insensitive word list with use counts: remember upserts words, list_most_used ranks
 * them by that count, and forget deletes one. Words are trimmed on both writing and deleting, so
 * the two meet on the same key.
 */
#include "store/censor_word.hpp"

#include "store/text.hpp"
#include "error/try.hpp"

namespace store::censor_word {

using db::pass;

Result<std::vector<std::string>> list_most_used(db::Db& db) {
  auto conn = db.lock();
  return conn.query_all("SELECT word FROM censor_word ORDER BY uses DESC, updated_at DESC LIMIT ?1",
                        [](const db::Statement& row) { return row.text(0); }, kSuggestionLimit);
}

Result<void> remember(db::Db& db, const std::vector<std::string>& words) {
  auto conn = db.lock();
  // A conflict keeps one row but takes the latest spelling: "Foo" after "foo" leaves a single row
  // "Foo" with uses raised from 1 to 2.
  BROLVEK_TRY(stmt, conn.prepare(
      "INSERT INTO censor_word (word) VALUES (?1) "
      "ON CONFLICT(word) DO UPDATE SET word = excluded.word, uses = uses + 1, updated_at = datetime('now')"));
  // One statement per word, not a transaction: words counted before a
  // failure stay counted.
  for (const std::string& word : words) {
    std::string_view trimmed = text::trim(word);
    if (trimmed.empty()) continue;
    sqlite3_reset(stmt->raw());  // rearms the statement after the previous word
    if (auto bound = stmt->bind(1, trimmed); !bound) return bound;
    if (auto ran = stmt->run(); !ran) return ran;
  }
  return {};
}

Result<void> forget(db::Db& db, std::string_view word) {
  auto conn = db.lock();
  return db::done(conn.execute("DELETE FROM censor_word WHERE word = ?1", text::trim(word)));
}

}  // namespace store::censor_word
