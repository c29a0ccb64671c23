#include "store/app_setting.hpp"

#include <fmt/core.h>

#include <cstdio>

#include "store/text.hpp"

namespace store::app_setting {

using db::pass;

Result<std::optional<std::string>> get(db::Db& db, std::string_view key) {
  auto conn = db.lock();
  return conn.query_optional("SELECT value FROM app_setting WHERE key = ?1",
                             [](const db::Statement& row) { return row.text(0); }, key);
}

Result<void> set(db::Db& db, std::string_view key, std::string_view value) {
  auto conn = db.lock();
  return db::done(conn.execute(
      "INSERT INTO app_setting (key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')",
      key, value));
}

Result<void> remove(db::Db& db, std::string_view key) {
  auto conn = db.lock();
  return db::done(conn.execute("DELETE FROM app_setting WHERE key = ?1", key));
}

Result<std::string> install_id(db::Db& db) {
  // Read and create under one lock and one transaction, so that two first
  // callers cannot store two different ids.
  auto conn = db.lock();
  return conn.transaction([&]() -> Result<std::string> {
    auto stored = conn.query_optional("SELECT value FROM app_setting WHERE key = ?1",
                                      [](const db::Statement& row) { return row.text(0); }, kInstallId);
    if (!stored) return pass(stored);
    if (*stored && !text::trim(**stored).empty()) return std::move(**stored);
    std::string id = db::new_id();
    auto written = conn.execute(
        "INSERT INTO app_setting (key, value) VALUES (?1, ?2) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')",
        kInstallId, id);
    if (!written) return pass(written);
    return id;
  });
}

}  // namespace store::app_setting
