#include "db/db.hpp"

#include <uuid/uuid.h>

#include <fmt/core.h>

#include <climits>

#include "error/try.hpp"

namespace db {

// ---------------------------------------------------------------- failures

namespace {

constexpr std::string_view kNoRowsText = "Query returned no rows";

const char* storage_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

error::AppError sqlite_failure(sqlite3* raw, int rc) {
  error::DbFailure f;
  // The low byte is the primary code: 2067 (SQLITE_CONSTRAINT_UNIQUE) gives 19
  // (SQLITE_CONSTRAINT).
  f.code = rc & 0xff;
  f.extended_code = raw ? sqlite3_extended_errcode(raw) : rc;
  // The connection's message belongs to its last failed call; fall back to the
  // generic text of the code when that call is not the one reported.
  f.message = raw && (sqlite3_errcode(raw) & 0xff) == f.code ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
  return error::db(std::move(f));
}

// For conditions this code detects itself: both codes come from the argument, and no connection is
// asked for its last error.
error::AppError failure(int code, std::string message) {
  error::DbFailure f;
  f.code = code & 0xff;
  f.extended_code = code;
  f.message = std::move(message);
  return error::db(std::move(f));
}

error::AppError no_rows() {
  error::DbFailure f;
  // The flag, not the text, is what is_no_rows tests, so the message can change freely.
  f.no_rows = true;
  f.message = std::string(kNoRowsText);
  return error::db(std::move(f));
}

bool is_no_rows(const error::AppError& e) { return e.kind == error::ErrorKind::Db && e.db.no_rows; }

// ---------------------------------------------------------------- statements

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Result<void> Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return std::unexpected(sqlite_failure(conn_, rc));
  return {};
}

Result<void> Statement::bind(int index, std::nullptr_t) { return check_bind(sqlite3_bind_null(stmt_, index)); }
Result<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}
Result<void> Statement::bind(int index, double value) { return check_bind(sqlite3_bind_double(stmt_, index, value)); }
Result<void> Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so the caller's buffer may go
  // away before step(). Passing the size means the view needs no terminator.
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

// True means a row is ready for the getters, false that the statement has finished; other codes,
// such as SQLITE_BUSY, become errors.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_failure(conn_, rc));
}

Result<void> Statement::run() {
  // Rows are discarded, but stepping goes on until done, because a statement that returns rows has
  // not finished at its first one.
  for (;;) {
    BROLVEK_TRY(row, step());
    if (!*row) return {};
  }
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

error::AppError Statement::column_type_error(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return failure(SQLITE_MISMATCH, fmt::format("Invalid column type {} at index: {}, name: {}",
                                              storage_type_name(sqlite3_column_type(stmt_, col)), col,
                                              name ? name : ""));
}

Result<std::string> Statement::text(int col) const {
  // Tested before the read because sqlite3_column_text would silently convert a number to text.
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::unexpected(column_type_error(col));
  // The text is fetched before its length, so sqlite3_column_bytes measures the UTF-8 form just
  // returned. Using that length keeps embedded NULs.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return std::string(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

Result<std::optional<std::string>> Statement::optional_text(int col) const {
  // Only NULL gives an empty optional; a number or blob still fails in text().
  if (is_null(col)) return std::optional<std::string>{};
  BROLVEK_TRY(value, text(col));
  return std::optional<std::string>(std::move(*value));
}

Result<std::int64_t> Statement::integer(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return std::unexpected(column_type_error(col));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::optional<std::int64_t>> Statement::optional_integer(int col) const {
  if (is_null(col)) return std::optional<std::int64_t>{};
  BROLVEK_TRY(value, integer(col));
  return std::optional<std::int64_t>(*value);
}

Result<double> Statement::real(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, col);
  // An integer is widened, so a stored 3 reads as 3.0; text, blobs and NULL fail.
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, col));
  return std::unexpected(column_type_error(col));
}

Result<std::optional<double>> Statement::optional_real(int col) const {
  if (is_null(col)) return std::optional<double>{};
  BROLVEK_TRY(value, real(col));
  return std::optional<double>(*value);
}

Result<bool> Statement::boolean(int col) const {
  BROLVEK_TRY(value, integer(col));
  // Any nonzero integer is true. NULL has already failed in integer() and does not read as false.
  return *value != 0;
}

Result<std::uint32_t> Statement::u32(int col) const {
  BROLVEK_TRY(value, integer(col));
  // 0 to 4294967295 pass; -1 and 4294967296 fail here, where the cast below would wrap them.
  if (*value < 0 || *value > static_cast<std::int64_t>(UINT32_MAX)) {
    return std::unexpected(failure(SQLITE_RANGE, fmt::format("Integer {} out of range at index {}", *value, col)));
  }
  return static_cast<std::uint32_t>(*value);
}

Result<std::optional<std::uint32_t>> Statement::optional_u32(int col) const {
  if (is_null(col)) return std::optional<std::uint32_t>{};
  BROLVEK_TRY(value, u32(col));
  return std::optional<std::uint32_t>(*value);
}

// ---------------------------------------------------------------- connection

Result<void> Conn::exec_batch(std::string_view sql) {
  std::string script(sql);  // sqlite3_exec wants a terminated string
  char* message = nullptr;
  int rc = sqlite3_exec(raw_, script.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  error::DbFailure f;
  f.code = rc & 0xff;
  f.extended_code = sqlite3_extended_errcode(raw_);
  // SQLite allocated the message, so it is copied before being freed. It can be null, which
  // sqlite3_free accepts.
  f.message = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return std::unexpected(error::db(std::move(f)));
}

Result<Statement> Conn::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The null tail argument means text after the first statement is ignored; scripts with several
  // statements go through exec_batch.
  int rc = sqlite3_prepare_v2(raw_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(sqlite_failure(raw_, rc));
  }
  // The Statement takes over stmt and finalizes it in its destructor; it uses the connection to
  // build error messages.
  return Statement(raw_, stmt);
}

void Conn::rollback() {
  // Only when a transaction is still open: SQLite may already have rolled it
  // back itself (for example after SQLITE_FULL).
  if (!sqlite3_get_autocommit(raw_)) (void)exec_batch("ROLLBACK");
}

// ---------------------------------------------------------------- handle

struct Db::Shared {
  std::mutex mutex;
  sqlite3* conn = nullptr;
  ~Shared() {
    // With statements still unfinalized, sqlite3_close_v2 defers the real close until the last one
    // is finalized.
    if (conn) sqlite3_close_v2(conn);
  }
};

// Blocks while another Conn holds the mutex. std::mutex is not recursive, so a thread must let go
// of its Conn before locking again.
Conn Db::lock() const { return Conn(std::unique_lock<std::mutex>(shared_->mutex), shared_->conn); }

namespace {

// True when `text` is well-formed UTF-8 without NUL characters.
bool is_clean_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // The path reaches SQLite as a C string, which would end at a NUL and name a different file.
    if (c == 0) return false;
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      // extra counts the continuation bytes to follow; cp starts with the payload bits of the lead
      // byte.
      extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the sequence's last byte, so a lone 0xC3 at the end (0 + 1 >= 1)
    // is rejected as cut off.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, values past the Unicode limit and surrogates. C0 AF decodes to 0x2F,
    // below the two-byte minimum of 0x80.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

constexpr std::string_view kMigrationsTable =
    "CREATE TABLE IF NOT EXISTS _migrations (\n"
    "id INTEGER PRIMARY KEY,\n"
    "name TEXT NOT NULL UNIQUE,\n"
    "applied_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ");";

Result<bool> is_recorded(Conn& conn, std::string_view name) {
  // EXISTS yields one row holding 0 or 1, so an unrecorded name reads as false instead of failing
  // for lack of rows.
  return conn.query_one(
      "SELECT EXISTS(SELECT 1 FROM _migrations WHERE name = ?1)", [](const Statement& row) { return row.boolean(0); },
      name);
}

// One migration and its record row commit together: a process stopped half-way
// leaves neither, so the next start simply runs the migration again.
Result<void> apply(Conn& conn, const Migration& migration) {
  return conn.transaction([&]() -> Result<void> {
    if (auto ran = conn.exec_batch(migration.sql); !ran) {
      // exec_batch fails only with a Db error, so db.message is filled in; the migration's name is
      // put in front.
      return std::unexpected(error::migration(fmt::format("{}: {}", migration.name, ran.error().db.message)));
    }
    BROLVEK_TRY_VOID(conn.execute("INSERT INTO _migrations (name) VALUES (?1)", migration.name));
    return {};
  });
}

}  // namespace

Result<Db> Db::open(const std::filesystem::path& path) { return open_with(path, MIGRATIONS); }

Result<Db> Db::open_with(const std::filesystem::path& path, std::span<const Migration> migrations) {
  const std::string& text = path.native();
  if (!is_clean_utf8(text)) {
    return std::unexpected(failure(SQLITE_MISUSE, fmt::format("path is not valid UTF-8 text without NUL: {}", path.string())));
  }

  auto shared = std::make_shared<Shared>();
  // NOMUTEX turns off SQLite's own locking of the connection, leaving shared->mutex to serialise
  // its use.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(text.c_str(), &shared->conn, flags, nullptr);
  // A failed open usually still leaves a handle: it supplies the message here, and ~Shared closes
  // it.
  if (rc != SQLITE_OK) return std::unexpected(sqlite_failure(shared->conn, rc));
  // Calls now return extended codes, which is why the failure builders mask out the primary one.
  sqlite3_extended_result_codes(shared->conn, 1);

  Db db(shared);
  {
    Conn conn = db.lock();
    // Secure delete zeroes what a write replaces or removes, so a replaced secret
    // is not left readable in the file's free space.
    BROLVEK_TRY_VOID(conn.exec_batch("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000; "
                                     "PRAGMA secure_delete = ON;"));
    // Must come before the loop, since is_recorded queries this table.
    BROLVEK_TRY_VOID(conn.exec_batch(kMigrationsTable));
    for (const Migration& migration : migrations) {
      BROLVEK_TRY(recorded, is_recorded(conn, migration.name));
      // Matching is by name alone: editing the SQL of a recorded migration has no effect, while
      // renaming it makes it run again.
      if (*recorded) continue;
      BROLVEK_TRY_VOID(apply(conn, migration));
    }
  }
  return db;
}

// ---------------------------------------------------------------- helpers

std::string new_id() {
  uuid_t raw;
  uuid_generate_random(raw);
  // 36 characters plus the terminating NUL that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

}  // namespace db
