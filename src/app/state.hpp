#pragma once
// The application handle and the managed state that commands receive.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/cancel.hpp"
#include "db/db.hpp"
#include "app/kept_storage.hpp"
#include "app/runtime.hpp"
#include "platform/shell/events.hpp"
#include "platform/updater/updater.hpp"

namespace app {

// A shared atomic flag: the state keeps one handle and a command that starts
// a run gives a second one to its worker thread, which clears it at the end.
struct RunningFlag {
  std::shared_ptr<std::atomic<bool>> value = std::make_shared<std::atomic<bool>>(false);
};

// Compare-and-exchange false -> true; false when the flag was already set.
bool claim(const RunningFlag& flag);
void clear(const RunningFlag& flag);
bool is_set(const RunningFlag& flag);

// The start of an operation with a flag of its own: the flag, then the slot
// under `key`, waiting for one that is writing its end (see
// config::cancel::begin_with_flag), so a start pressed just after a cancel is
// not refused for the run the user saw end.
config::cancel::Begun begin_operation(const RunningFlag& flag, std::string_view key);

struct AssetDownloadState {
  RunningFlag running;
};
struct EditorAnalysisState {
  RunningFlag running;
};
struct ExportState {
  RunningFlag running;
};
struct CalibrationState {
  RunningFlag running;
};

// The update the last check offered, with what an install needs.
struct UpdateState {
  std::mutex mutex;
  std::optional<platform::updater::Update> pending;
  // When the service last answered (an offer or "up to date"): a page's
  // scheduled check is answered from `pending` until the next is due.
  std::optional<std::chrono::steady_clock::time_point> answered_at;
};

// Paths the interface may load through the file route besides the data
// directory: what the user chose this run (dialogs, drops).
struct FileScope {
  std::mutex mutex;
  std::set<std::filesystem::path> chosen;  // canonical
};

// Waits commands until the setup hook has returned.
struct ReadyGate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
};

struct App {
  std::filesystem::path data_dir;
  platform::shell::events::Hub events;
  runtime::Runtime runtime;
  FileScope files;
  ReadyGate ready;
  // The interface's kept choices; made with the server's routes, written
  // out once more when the server has stopped.
  std::shared_ptr<kept_storage::Keeper> kept;

  // Managed state, in registration order. The database is opened by the
  // setup hook, before any command runs.
  std::optional<db::Db> db;
  AssetDownloadState asset_download;
  EditorAnalysisState editor_analysis;
  ExportState export_state;
  CalibrationState calibration;
  UpdateState update;
};

// Sends one event with a JSON payload to every listener of the page. The
// outcome is not reported: emitters never depend on delivery.
void emit(App& app, std::string_view event, const nlohmann::ordered_json& payload);
void emit(App& app, std::string_view event, const nlohmann::json& payload);

// Records paths the user chose (dialog answers, dropped files): the file route serves them.
void allow_chosen(App& app, const std::filesystem::path& path);

// Folders of the data directory whose files the pages show: rendered clips,
// stage artifacts, the media caches (proxies, downloads, masters, filmstrip
// pictures), the media library, fonts, watermark logos and downloaded media.
inline constexpr std::string_view kMediaFolders[] = {
    "clips", "artifacts", "library", "fonts", "logos",
    "cache/proxies", "cache/media", "cache/masters", "cache/filmstrips",
    "assets/fonts", "assets/images", "assets/songs", "assets/footage", "assets/sfx",
};

// Whether `path` lies in one of the media folders of `data_dir`.
bool in_media_folder(const std::filesystem::path& path, const std::filesystem::path& data_dir);

// The file route's rule. Inside the data directory: the media folders only.
// Elsewhere: the chosen paths (a chosen directory admits what lies below it)
// and the source files of stored videos when their content is audio or video.
// `requested` is the path as the page gave it, `canonical` its canonical form;
// every rule is decided on where the file really lies.
bool file_allowed(App& app, const std::filesystem::path& requested, const std::filesystem::path& canonical);

// Whether a stored video names `requested` or `canonical` as its source or
// local copy, and that stored path still leads to `canonical`.
bool stored_source(db::Db& db, const std::filesystem::path& requested, const std::filesystem::path& canonical);

// True when `path` lies inside `root` (or is it), compared component by component.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

void open_gate(App& app);
void wait_for_gate(App& app);

}  // namespace app
