/*
 * Holds the shared services of the running application: run flags, event sending, the rule for
 * which files may be served, and the gate that holds work back until setup is done. A file request
 * is judged in file_allowed by path tests first: the media folders, then the chosen paths. What is
 * left goes to the database and at last to the file's content. Only that last stage waits for the
 * gate, so without a call to open_gate such a request blocks forever.
 */
#include "app/state.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include <magic.h>

#include "app/media_check.hpp"

namespace app {

bool claim(const RunningFlag& flag) {
  bool expected = false;
  // Of two callers racing for a clear flag, exactly one gets true. The strong form does not fail
  // spuriously, so false means the flag was really set.
  return flag.value->compare_exchange_strong(expected, true);
}

void clear(const RunningFlag& flag) { flag.value->store(false); }

bool is_set(const RunningFlag& flag) { return flag.value->load(); }

config::cancel::Begun begin_operation(const RunningFlag& flag, std::string_view key) {
  return config::cancel::begin_with_flag(key, *flag.value);
}

namespace {

std::string compact(const auto& payload) {
  // Invalid UTF-8 in a string becomes the replacement character; with the default strict handler
  // dump would throw instead.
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
  // The weak form accepts a path whose last parts do not exist. A path that cannot be resolved is
  // dropped without a report, so it stays refused.
  auto canonical = std::filesystem::weakly_canonical(path, ec);
  if (ec) return;
  std::lock_guard lock(app.files.mutex);
  app.files.chosen.insert(std::move(canonical));
}

bool path_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  if (root.empty()) return false;
  auto p = path.begin();
  // Whole parts are compared, so /data/clips2 is not inside /data/clips although its text begins
  // alike. A path shorter than the root runs out first and is refused.
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) return true;  // root given with a trailing "/"
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool stored_source(db::Db& db, const std::filesystem::path& requested, const std::filesystem::path& canonical) {
  auto stored = [&] {
    // The connection lives only inside this lambda, so it is not held while the stored paths are
    // resolved on disk below.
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
    return !ec && resolved == canonical;
  });
}

bool is_audio_or_video(const std::filesystem::path& path) {
  // One handle for the process: loading the database costs tens of
  // milliseconds, and a handle serves one caller at a time.
  static std::mutex mutex;
  static magic_t cookie = [] {
    magic_t m = magic_open(MAGIC_MIME_TYPE | MAGIC_NO_CHECK_COMPRESS | MAGIC_NO_CHECK_TAR);
    if (m && magic_load(m, nullptr) != 0) {
      magic_close(m);
      m = nullptr;
    }
    return m;
  }();
  // The initialiser runs once, so a failed load is kept too: each later call in this process then
  // answers false.
  if (!cookie) return false;
  std::lock_guard lock(mutex);
  const char* type = magic_file(cookie, path.c_str());
  if (!type) return false;
  // The text belongs to the cookie and lasts only until its next use, so the lock stays held
  // through the comparison.
  const std::string_view text(type);
  return text.starts_with("video/") || text.starts_with("audio/");
}

bool in_media_folder(const std::filesystem::path& path, const std::filesystem::path& data_dir) {
  return std::any_of(std::begin(kMediaFolders), std::end(kMediaFolders),
                     [&](std::string_view folder) { return path_within(path, data_dir / folder); });
}

bool file_allowed(App& app, const std::filesystem::path& requested, const std::filesystem::path& canonical) {
  std::error_code ec;
  const auto data_dir = std::filesystem::weakly_canonical(app.data_dir, ec);
  if (ec) return false;
  // Inside the data directory only the media folders count, however the file
  // was named: the key file, the database and the web view's storage are never served.
  if (path_within(canonical, data_dir)) return in_media_folder(canonical, data_dir);
  {
    std::lock_guard lock(app.files.mutex);
    if (std::any_of(app.files.chosen.begin(), app.files.chosen.end(),
                    [&](const auto& chosen) { return path_within(canonical, chosen); })) {
      return true;
    }
  }
  // The database is opened by the setup hook. A stored source path is named by
  // a command's argument, so it admits a media file only.
  wait_for_gate(app);
  return app.db && stored_source(*app.db, requested, canonical) && is_audio_or_video(canonical);
}

void open_gate(App& app) {
  {
    // Changed under the mutex, so that a waiter cannot find the gate closed, miss the notification
    // and then sleep on.
    std::lock_guard lock(app.ready.mutex);
    app.ready.open = true;
  }
  app.ready.opened.notify_all();
}

void wait_for_gate(App& app) {
  std::unique_lock lock(app.ready.mutex);
  app.ready.opened.wait(lock, [&] { return app.ready.open; });
}

}  // namespace app
