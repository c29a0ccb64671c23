#pragma once
// The application database: one SQLite connection behind a mutex, opened once
// with its pragmas and named migrations, and the thin typed layer every store
// uses over it (statements, typed column reads, transactions).
//
// Locking: a store function takes `Db&`, calls `lock()` once, runs one
// statement or one transaction on the returned `Conn` and lets it go before
// returning. Nothing keeps a `Conn` across long work.
#include <sqlite3.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/error.hpp"

namespace db {

using error::Result;

// ---------------------------------------------------------------- failures

// The failure of the last call on `raw` that returned `rc`.
error::AppError sqlite_failure(sqlite3* raw, int rc);
// A failure with the given result code and text, not read from a connection.
error::AppError failure(int code, std::string message);
// A single-row query that found nothing.
error::AppError no_rows();
bool is_no_rows(const error::AppError& e);

// ---------------------------------------------------------------- statements

class Statement {
 public:
  Statement(sqlite3* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  Statement(Statement&& other) noexcept : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Binding, 1-based like SQLite's ?1, ?2, ...
  Result<void> bind(int index, std::nullptr_t);
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::string_view value);
  Result<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Result<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Result<void> bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  Result<void> bind(int index, float value) { return bind(index, static_cast<double>(value)); }
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, std::int64_t>)
  Result<void> bind(int index, T value) {
    // Integers are bound as integers; an unsigned value beyond the signed
    // 64-bit range cannot be stored and is refused rather than wrapped.
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<T>(INT64_MAX)) return std::unexpected(failure(SQLITE_RANGE, "integer out of range for SQLite"));
    }
    return bind(index, static_cast<std::int64_t>(value));
  }
  template <class T>
  Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }

  template <class... Args>
  Result<void> bind_all(const Args&... args) {
    Result<void> result;
    int index = 0;
    ((result = result ? bind(++index, args) : result), ...);
    return result;
  }

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done; for statements that return no rows.
  Result<void> run();

  // Typed column reads, 0-based. A NULL or a value of another storage type
  // fails with "Invalid column type"; the optional forms accept NULL.
  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> optional_text(int col) const;
  Result<std::int64_t> integer(int col) const;
  Result<std::optional<std::int64_t>> optional_integer(int col) const;
  // An integer or a real, read as a 64-bit float.
  Result<double> real(int col) const;
  Result<std::optional<double>> optional_real(int col) const;
  // An integer; any non-zero value is true.
  Result<bool> boolean(int col) const;
  Result<std::uint32_t> u32(int col) const;
  Result<std::optional<std::uint32_t>> optional_u32(int col) const;

  bool is_null(int col) const;
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  Result<void> check_bind(int rc);
  error::AppError column_type_error(int col) const;

  sqlite3* conn_;
  sqlite3_stmt* stmt_;
};

// ---------------------------------------------------------------- connection

// The connection while its lock is held.
class Conn {
 public:
  Conn(std::unique_lock<std::mutex> lock, sqlite3* raw) : lock_(std::move(lock)), raw_(raw) {}

  sqlite3* raw() const { return raw_; }

  // Runs a script of one or more statements that return no values.
  Result<void> exec_batch(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);

  // Runs one statement and returns the number of rows it changed.
  template <class... Args>
  Result<std::int64_t> execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(bound.error());
    if (auto done = stmt->run(); !done) return std::unexpected(done.error());
    return static_cast<std::int64_t>(sqlite3_changes64(raw_));
  }

  // The first row read by `read` (a function of `const Statement&` returning
  // a Result); no row is the no-rows failure.
  template <class Read, class... Args>
  auto query_one(std::string_view sql, Read&& read, const Args&... args)
      -> Result<typename std::invoke_result_t<Read, const Statement&>::value_type> {
    auto row = query_optional(sql, std::forward<Read>(read), args...);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(no_rows());
    return std::move(**row);
  }

  template <class Read, class... Args>
  auto query_optional(std::string_view sql, Read&& read, const Args&... args)
      -> Result<std::optional<typename std::invoke_result_t<Read, const Statement&>::value_type>> {
    using T = typename std::invoke_result_t<Read, const Statement&>::value_type;
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(bound.error());
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return std::optional<T>{};
    auto value = read(static_cast<const Statement&>(*stmt));
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
  }

  // Every row, in the statement's order; the first row that fails to read
  // fails the whole call.
  template <class Read, class... Args>
  auto query_all(std::string_view sql, Read&& read, const Args&... args)
      -> Result<std::vector<typename std::invoke_result_t<Read, const Statement&>::value_type>> {
    using T = typename std::invoke_result_t<Read, const Statement&>::value_type;
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(bound.error());
    std::vector<T> rows;
    for (;;) {
      auto has_row = stmt->step();
      if (!has_row) return std::unexpected(has_row.error());
      if (!*has_row) return rows;
      auto value = read(static_cast<const Statement&>(*stmt));
      if (!value) return std::unexpected(value.error());
      rows.push_back(std::move(*value));
    }
  }

  // Runs `body` (returning a Result) between BEGIN and COMMIT. A failed body
  // rolls back and returns its failure; a failed COMMIT also rolls back, so no
  // transaction is ever left open on the shared connection.
  template <class Body>
  auto transaction(Body&& body) -> std::invoke_result_t<Body> {
    if (auto begun = exec_batch("BEGIN"); !begun) return std::unexpected(begun.error());
    auto result = body();
    if (!result) {
      rollback();
      return result;
    }
    if (auto committed = exec_batch("COMMIT"); !committed) {
      rollback();
      return std::unexpected(committed.error());
    }
    return result;
  }

 private:
  void rollback();

  std::unique_lock<std::mutex> lock_;
  sqlite3* raw_;
};

// ---------------------------------------------------------------- handle

struct Migration {
  std::string_view name;
  std::string_view sql;
};

// The schema's history, in order of application. A migration is known by its
// name alone.
extern const std::array<Migration, 7> MIGRATIONS;

class Db {
 public:
  // Opens or creates the database at `path` and applies every migration that
  // is not yet recorded.
  static Result<Db> open(const std::filesystem::path& path);
  // The same with another migration list (tests of the migration rules).
  static Result<Db> open_with(const std::filesystem::path& path, std::span<const Migration> migrations);

  // Locks the connection until the returned `Conn` goes away.
  Conn lock() const;

 private:
  struct Shared;
  explicit Db(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// ---------------------------------------------------------------- helpers

// A new random UUID version 4 as 36 lower-case characters with hyphens.
std::string new_id();

// The failure of `failed` as a value any other Result can return.
template <class T>
std::unexpected<error::AppError> pass(const Result<T>& failed) {
  return std::unexpected(failed.error());
}

// A statement's outcome without its count of changed rows.
inline Result<void> done(const Result<std::int64_t>& changed) {
  if (!changed) return pass(changed);
  return {};
}

}  // namespace db
