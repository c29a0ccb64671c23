/*
 * Finds the data directory and brings the application to a state where commands can run.
 * app_data_dir only works out the path; setup creates it, sets the roots that other modules read,
 * opens the database into app.db and then clears up after an earlier run. The roots come before
 * the sweep and the font install that use them, and the database before the steps that take it.
 * Leftover files are removed before preview work is resumed, so new work cannot be taken for a
 * leftover.
 */
#include "main/setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "clients/ffmpeg_encoders.hpp"
#include "commands/asset_import.hpp"
#include "commands/export/export.hpp"
#include "commands/font.hpp"
#include "commands/storage.hpp"
#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "db/db.hpp"
#include "error/recent.hpp"
#include "app/ui_locale.hpp"
#include "app/context.hpp"
#include "pipeline/calibrate/active.hpp"
#include "pipeline/files.hpp"
#include "pipeline/preview.hpp"
#include "store/job.hpp"

namespace start {

std::optional<std::filesystem::path> resolve_data_dir(const char* xdg_data_home, const char* home) {
  std::filesystem::path base;
  // An empty or relative value counts as unset: XDG_DATA_HOME=data with HOME=/home/u gives
  // /home/u/.local/share. A relative base would make the data's place depend on the working
  // directory.
  if (xdg_data_home && *xdg_data_home && std::filesystem::path(xdg_data_home).is_absolute()) {
    base = xdg_data_home;
  } else if (home && *home && std::filesystem::path(home).is_absolute()) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / std::string(app::kIdentifier);
}

std::filesystem::path app_data_dir() {
  auto dir = resolve_data_dir(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  if (!dir) {
    std::fprintf(stderr, "failed to resolve app data dir\n");
    std::exit(1);
  }
  return *dir;
}

namespace {

// _Exit runs no destructors or atexit handlers and need not flush streams, hence the flush before
// it.
[[noreturn]] void stop_start_up(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

error::Result<void> setup(app::App& app) {
  std::error_code ec;
  // A directory that already exists is no error here, so later starts pass as well.
  std::filesystem::create_directories(app.data_dir, ec);
  if (ec) return error::fail(error::io({ec.value(), ec.message() + ": " + app.data_dir.string()}));

  // Shown errors kept for support never name where the user's data lies.
  error::recent::set_data_dir(app.data_dir);

  // Their users create what they write below them.
  config::assets::set_root(app.data_dir / "assets");
  config::artifacts::set_root(app.data_dir / "artifacts");
  clients::ffmpeg::set_probe_memory_path(app.data_dir / "cache" / "encoder-probes.json");
  if (const auto swept = config::artifacts::sweep_temporaries(); swept > 0) {
    std::fprintf(stderr, "startup: removed %zu unfinished artifact write(s)\n", swept);
  }
  // The built-in fonts travel inside the executable; captions need them on disk.
  if (auto fonts = commands::font::install_builtin_fonts(config::assets::fonts_dir()); !fonts)
    error::recent::log("built-in fonts not installed: " + error::display(fonts.error()));

  auto opened = db::Db::open(app.data_dir / "brolvek.db");
  if (!opened) stop_start_up("failed to open database: " + error::display(opened.error()));
  // The steps below dereference app.db, so it has to be filled before them.
  app.db.emplace(std::move(*opened));

  app::apply_startup_locale(*app.db);
  store::job::reconcile_interrupted(*app.db);
  pipeline::calibrate::restore_stored(*app.db);
  // Nothing runs yet: what a crashed or killed run was writing is never resumed.
  pipeline::files::remove_cache_work_files(app.data_dir);
  pipeline::files::remove_clip_work_files(app.data_dir);
  commands::clip_export::remove_leftovers(app.data_dir);
  if (const auto orphans = commands::storage::remove_orphaned_artifacts(app.data_dir, *app.db); orphans > 0) {
    std::fprintf(stderr, "startup: removed %zu artifact folder(s) of deleted videos\n", orphans);
  }
  commands::asset::remove_stale_import_folders(app.data_dir);
  commands::asset::remove_orphaned_copies(*app.db, app.data_dir);
  // Previews a run handed over and a kill left unmade.
  pipeline::preview::resume(app);
  // Also reached when the fonts could not be installed: that failure is only logged.
  return {};
}

}  // namespace start
