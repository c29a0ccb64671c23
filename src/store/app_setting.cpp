/*
 * Keeps text values by key in one table, with typed access on top for the installation id, the
 * calibration, the default model and the API key. The typed functions go through get() and set(),
 * except install_id(), which needs its read and its write in one transaction. The API key is
 * sealed on the way in and opened on the way out, and a stored change to it is followed by
 * scrub_old_key_copies(). The steps of such a sequence take the database lock one after another,
 * and each releases it before the next begins.
 */
#include "store/app_setting.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

#include "json/record.hpp"
#include "store/text.hpp"
#include "error/try.hpp"

namespace store::app_setting {

using db::pass;

namespace {

std::optional<std::string> trimmed_non_empty(std::string_view value) {
  std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool is_utf8(std::string_view s) {
  // The trimmer passes invalid bytes through unchanged; a round trip through
  // the JSON writer is the simplest strict test.
  try {
    (void)nlohmann::json(std::string(s)).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

namespace {

// Where earlier values may remain: only in the write-ahead log, or also in pages of the database
// file that are no longer used.
enum class OldCopies { InLog, AlsoInFreeSpace };

// Moves the pages of a key change into the database file and empties the
// write-ahead log, so no earlier value stays there; with AlsoInFreeSpace the
// file is rebuilt first. The change itself is stored: a failure here is only logged.
void scrub_old_key_copies(db::Db& db, OldCopies copies) {
  auto conn = db.lock();
  if (copies == OldCopies::AlsoInFreeSpace) {
    // The rebuild comes before the checkpoint because in write-ahead mode its pages go through the
    // log too. If it fails, the log is still emptied below.
    if (auto rebuilt = conn.exec_batch("VACUUM"); !rebuilt) {
      std::fprintf(stderr, "settings: could not rebuild the database after protecting the API key\n");
    }
  }
  if (auto checkpointed = conn.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"); !checkpointed) {
    std::fprintf(stderr, "settings: could not flush the log after an API key change\n");
  }
}

// An earlier version stored the key in the clear: seal it in place the first
// time it is read. A failure leaves the old value, which still works.
void reseal_legacy_key(db::Db& db, std::string_view key, const platform::secret::Options& options) {
  // A blank value is no key, so there is nothing to seal.
  if (text::trim(key).empty()) return;
  auto sealed = platform::secret::seal(options, key);
  // set() runs only when sealing succeeded, so a failure at either step leaves the row as it was.
  if (!sealed || !set(db, kOpenAiApiKey, *sealed)) {
    std::fprintf(stderr, "settings: could not protect the stored API key; it stays as it was\n");
    return;
  }
  scrub_old_key_copies(db, OldCopies::AlsoInFreeSpace);
}

}  // namespace

// Two levels of result: an error means the query failed, while an empty optional means there is no
// such key.
Result<std::optional<std::string>> get(db::Db& db, std::string_view key) {
  auto conn = db.lock();
  return conn.query_optional("SELECT value FROM app_setting WHERE key = ?1",
                             [](const db::Statement& row) { return row.text(0); }, key);
}

// One statement inserts or replaces, so callers need not know whether the key exists. Replacing
// also renews updated_at.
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
  // get() and set() take the lock themselves, so the statements run here directly on the
  // connection already held.
  return conn.transaction([&]() -> Result<std::string> {
    auto stored = conn.query_optional("SELECT value FROM app_setting WHERE key = ?1",
                                      [](const db::Statement& row) { return row.text(0); }, kInstallId);
    if (!stored) return pass(stored);
    // A blank stored id counts as missing. Its row still exists, which is why the write below must
    // be able to replace it.
    if (*stored && !text::trim(**stored).empty()) return std::move(**stored);
    std::string id = db::new_id();
    BROLVEK_TRY(written, conn.execute(
        "INSERT INTO app_setting (key, value) VALUES (?1, ?2) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')",
        kInstallId, id));
    return id;
  });
}

Result<std::optional<domain::calibration::Calibration>> device_calibration(db::Db& db) {
  BROLVEK_TRY(stored, get(db, kDeviceCalibration));
  // The outer value says that the query worked, the inner one whether a row was found.
  if (!*stored) return std::optional<domain::calibration::Calibration>{};
  // A record that cannot be parsed is treated like a missing one, so a damaged row does not block
  // the caller; only a database error is returned as a failure.
  auto record = domain::calibration::from_json(**stored);
  if (!record) {
    std::fprintf(stderr, "calibration: ignoring an unreadable stored record (%s)\n", record.error().c_str());
    return std::optional<domain::calibration::Calibration>{};
  }
  return std::optional(std::move(*record));
}

Result<void> set_device_calibration(db::Db& db, const domain::calibration::Calibration& record) {
  // Converted to text before anything is stored, so a failed conversion leaves the earlier record
  // in place.
  BROLVEK_TRY(text, domain::calibration::to_json(record));
  return set(db, kDeviceCalibration, *text);
}

Result<std::optional<domain::model_config::ModelConfig>> default_llm_model(db::Db& db) {
  BROLVEK_TRY(stored, get(db, kDefaultLlmModel));
  if (!*stored) return std::optional<domain::model_config::ModelConfig>{};
  // Unreadable text is logged and counts as no choice, as with the calibration.
  auto model = json::record::read<domain::model_config::ModelConfig>(**stored);
  if (!model) {
    std::fprintf(stderr, "settings: ignoring an unreadable default model (%s)\n", model.error().text.c_str());
    return std::optional<domain::model_config::ModelConfig>{};
  }
  return std::optional(std::move(*model));
}

Result<void> set_default_llm_model(db::Db& db, const domain::model_config::ModelConfig& model) {
  BROLVEK_TRY(text, json::record::write(model));
  return set(db, kDefaultLlmModel, *text);
}

platform::secret::Options secret_options(db::Db& db) {
  auto conn = db.lock();
  // SQLite gives no name, or an empty one, for a database without a file, such as one in memory;
  // the current directory serves then. For /data/app/x.db the result is /data/app.
  const char* file = sqlite3_db_filename(conn.raw(), "main");
  std::filesystem::path dir = file && *file ? std::filesystem::path(file).parent_path() : std::filesystem::path(".");
  return platform::secret::Options{dir, true};
}

Result<std::optional<std::string>> openai_api_key(db::Db& db, const platform::secret::Options& options) {
  BROLVEK_TRY(stored, get(db, kOpenAiApiKey));
  if (*stored) {
    // A value sealed for another user or machine counts as none.
    std::optional<std::string> key =
        platform::secret::is_sealed(**stored) ? platform::secret::open(options, **stored) : *stored;
    // Runs on the first read of a clear value; once it is sealed, later reads skip this. The
    // outcome does not affect the key returned here.
    if (key && !platform::secret::is_sealed(**stored)) reseal_legacy_key(db, *key, options);
    if (key) {
      // The text is trimmed on reading, whatever form was stored. A blank key falls through to the
      // environment variable.
      if (auto usable = trimmed_non_empty(*key)) return usable;
    }
  }
  // The variable is consulted only when the table yields no usable key, and its value is not
  // written to the table. Text that is not UTF-8 is ignored.
  if (const char* env = std::getenv("BROLVEK_OPENAI_API_KEY"); env && is_utf8(env)) {
    if (auto usable = trimmed_non_empty(env)) return usable;
  }
  return std::optional<std::string>{};
}

Result<std::optional<std::string>> openai_api_key(db::Db& db) { return openai_api_key(db, secret_options(db)); }

Result<void> set_openai_api_key(db::Db& db, std::string_view key, const platform::secret::Options& options) {
  // Sealed before the table is touched: if this fails, the earlier key stays and nothing is stored
  // in the clear.
  BROLVEK_TRY(sealed, platform::secret::seal(options, key));
  if (auto stored = set(db, kOpenAiApiKey, *sealed); !stored) return stored;
  // The new key is already stored, so trouble while emptying the log does not make the call fail.
  scrub_old_key_copies(db, OldCopies::InLog);
  return {};
}

Result<void> set_openai_api_key(db::Db& db, std::string_view key) {
  return set_openai_api_key(db, key, secret_options(db));
}

Result<void> clear_openai_api_key(db::Db& db) {
  // Read before the removal, because the old form decides how thorough the clean-up must be. A
  // value that was in the clear calls for the rebuild; a sealed one needs only the log emptied.
  BROLVEK_TRY(stored, get(db, kOpenAiApiKey));
  if (auto removed = remove(db, kOpenAiApiKey); !removed) return removed;
  const bool was_clear = *stored && !platform::secret::is_sealed(**stored);
  scrub_old_key_copies(db, was_clear ? OldCopies::AlsoInFreeSpace : OldCopies::InLog);
  return {};
}

}  // namespace store::app_setting
