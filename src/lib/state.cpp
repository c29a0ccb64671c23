/*
 * Holds what the threads of the application share: atomic run flags, event sending, the decision
 * whether a file may be accessed, and a gate that opens once. file_allowed asks the data folder
 * and the paths recorded by allow_chosen first, and only then waits at the gate for the database.
 * The thread that is to call open_gate must therefore not wait there itself.
 */
#include "lib/state.hpp"

#include <algorithm>
#include <system_error>

namespace lib {

bool claim(const RunningFlag& flag) {
  bool expected = false;
  // Test and set are one atomic step, so of two simultaneous claims one gets true and the other
  // false until clear is called.
  return flag.value->compare_exchange_strong(expected, true);
}

void clear(const RunningFlag& flag) { flag.value->store(false); }

bool is_set(const RunningFlag& flag) { return flag.value->load(); }

namespace {

std::string compact(const auto& payload) {
  // With the replace handler, invalid UTF-8 becomes a replacement character; the default handler
  // would throw.
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void emit(App& app, std::string_view event, const nlohmann::ordered_json& payload) {
  platform::shell::events::emit(app.events, event, compact(payload));
}

void emit(App& app, std::string_view event, const nlohmann::json& payload) {
  platform::shell::events::emit(app.events, event, compact(payload));
}

void allow_chosen(App& app, const std::filesystem::path& path) {
  std::error_code ec;
  // The weak form also accepts a path whose last parts do not exist yet.
  auto canonical = std::filesystem::weakly_canonical(path, ec);
  if (ec) return;
  std::lock_guard lock(app.files.mutex);
  app.files.chosen.insert(std::move(canonical));
}

bool path_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  if (root.empty()) return false;
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) return true;  // root given with a trailing "/"
    // Whole components are compared, not characters, so "/a/bc" is not within "/a/b", while "/a/b"
    // is within itself.
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool stored_source(db::Db& db, const std::filesystem::path& requested, const std::filesystem::path& canonical) {
  // The connection is released when this lambda returns, before the file system is asked below.
  auto stored = [&] {
    auto conn = db.lock();
    return conn.query_all(
        "SELECT source_path FROM video WHERE source_type = 'file' AND source_path IN (?1, ?2) "
        "UNION SELECT local_path FROM video WHERE local_path IN (?1, ?2)",
        [](const db::Statement& row) { return row.text(0); }, requested.string(), canonical.string());
  }();
  if (!stored) return false;
  return std::any_of(stored->begin(), stored->end(), [&](const std::string& path) {
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(path, ec);
    // A matching row is not enough: the stored path must still resolve to the very file requested,
    // and one that no longer exists fails here.
    return !ec && resolved == canonical;
  });
}

bool file_allowed(App& app, const std::filesystem::path& requested, const std::filesystem::path& canonical) {
  std::error_code ec;
  const auto data_dir = std::filesystem::weakly_canonical(app.data_dir, ec);
  if (!ec && path_within(canonical, data_dir)) return true;
  {
    // The lock ends with this block, so allow_chosen is not held up while this call waits at the
    // gate.
    std::lock_guard lock(app.files.mutex);
    if (std::any_of(app.files.chosen.begin(), app.files.chosen.end(),
                    [&](const auto& chosen) { return path_within(canonical, chosen); })) {
      return true;
    }
  }
  // The database is opened by the setup hook.
  wait_for_gate(app);
  return app.db && stored_source(*app.db, requested, canonical);
}

void open_gate(App& app) {
  {
    // Setting the flag under the mutex keeps a waiter from missing the notification between its
    // check and its sleep.
    std::lock_guard lock(app.ready.mutex);
    app.ready.open = true;
  }
  app.ready.opened.notify_all();
}

void wait_for_gate(App& app) {
  std::unique_lock lock(app.ready.mutex);
  app.ready.opened.wait(lock, [&] { return app.ready.open; });
}

}  // namespace lib
