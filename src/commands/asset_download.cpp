// The on-demand downloads of the assets tree: their status, and one background
// run at a time that fetches what is missing.
#include <thread>

#include "clients/assets/hosted.hpp"
#include "commands/args.hpp"
#include "commands/asset.hpp"
#include "config/cancel.hpp"
#include "error/try.hpp"
#include "i18n/i18n.hpp"
#include "store/library_override.hpp"

namespace commands::asset {

namespace {

constexpr std::string_view kProgressEvent = "assets://progress";

std::filesystem::path assets_root(const app::App& app) { return app.data_dir / "assets"; }

// Stops with the database error when the hidden set cannot be read, so deleted built-ins are not
// counted as missing.
error::Result<clients::assets::AssetsStatus> assets_status(app::App& app, db::Db& db) {
  BROLVEK_TRY(hidden, hidden_builtin_paths(db));
  return clients::assets::status(assets_root(app), *hidden);
}

// Starts the background run, unless one is running already.
error::Result<void> download_assets(app::App& app, db::Db& db) {
  // A second call during a run reports success and starts nothing. Once claimed, the flag must be
  // cleared on each failing path below, or later calls would wait on a run that does not exist.
  if (!app::claim(app.asset_download.running)) return {};
  auto hidden = hidden_builtin_paths(db);
  if (!hidden) {
    app::clear(app.asset_download.running);
    return std::unexpected(hidden.error());
  }
  DownloadRun run{assets_root(app),
                  clients::assets::asset_base_url(),
                  std::move(*hidden),
                  config::assets::manifest_entries(),
                  config::assets::hosted_files(),
                  {}};
  try {
    // The thread owns its run but only refers to the app, and nothing joins it, so the app must
    // outlive it. Starting can throw when the system has no thread to give; the flag is cleared
    // then because the thread that would clear it never ran.
    std::thread(assets_download_thread, std::ref(app), std::move(run), app.asset_download.running).detach();
  } catch (const std::system_error& e) {
    app::clear(app.asset_download.running);
    return error::fail(error::internal(std::string("could not start the download thread: ") + e.what()));
  }
  return {};
}

}  // namespace

error::Result<clients::assets::HiddenSet> hidden_builtin_paths(db::Db& db) {
  return store::library_override::hidden_paths(db);
}

clients::assets::AssetsProgress final_progress(const error::Result<void>& outcome,
                                               const clients::assets::AssetsStatus& after) {
  const auto fraction = clients::assets::fraction_of(after.present_bytes, after.total_bytes);
  if (outcome)
    return {"completed", "", after.total_count, after.total_count, after.present_bytes, after.total_bytes, 1.0,
            std::nullopt};
  auto message = error::user_message(outcome.error());
  // Files done are the total less the pending ones: 10 with 3 pending gives 7. The comparison
  // keeps the unsigned subtraction from wrapping, so more pending than total gives 0.
  std::uint64_t finished = after.total_count >= after.pending_count ? after.total_count - after.pending_count : 0;
  return {"failed", "", finished, after.total_count, after.present_bytes, after.total_bytes, fraction,
          i18n::translate(message.msg, i18n::current_locale())};
}

void assets_download_thread(app::App& app, DownloadRun run, app::RunningFlag running) {
  auto sink = [&app](const clients::assets::AssetsProgress& progress) {
    app::emit(app, kProgressEvent, clients::assets::to_json(progress));
  };
  const clients::assets::StopFn stopped = [] { return config::cancel::is_shutting_down(); };
  // Until the host answers, the hosted files are those of the kept manifest.
  auto entries =
      config::assets::with_hosted(run.pinned, clients::assets::hosted::kept_entries(run.root, run.hosted));
  // Wrapped in a lambda so that a failing step returns only from here, and the status, final event
  // and flag below still follow. If the refresh fails nothing is installed, and the entries stay
  // those of the kept manifest, which the final counts then use.
  auto outcome = [&]() -> error::Result<void> {
    if (!run.hosted.paths.empty()) {
      BROLVEK_TRY(fresh, clients::assets::hosted::refresh(run.root, run.base_url, run.hosted, stopped, run.settings));
      entries = config::assets::with_hosted(run.pinned, *fresh);
    }
    return clients::assets::install_missing(run.root, entries, clients::assets::base_url_source(run.base_url),
                                            run.hidden, sink, stopped, run.settings);
  }();
  auto after = clients::assets::status(run.root, entries, run.hidden);
  // A run cut short by the application closing tells no one.
  if (outcome || !config::cancel::is_shutting_down()) sink(final_progress(outcome, after));
  // Cleared last, so the next run cannot start and send its own progress before this one's final
  // event is out.
  app::clear(running);
}

void register_download_commands(app::Registry& registry) {
  app::register_typed<app::NoArgs>(registry, "assets_status", app::Arm::Sync,
                                   args::on_db([](app::App& app, db::Db& db, const app::NoArgs&) { return assets_status(app, db); }));
  app::register_typed<app::NoArgs>(registry, "download_assets", app::Arm::Sync,
                                   args::on_db([](app::App& app, db::Db& db, const app::NoArgs&) { return download_assets(app, db); }));
}

}  // namespace commands::asset
