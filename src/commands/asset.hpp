#pragma once
// Commands over the media library: the user's assets and the built-in items,
// imports into the library, and the on-demand downloads of the assets tree.
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "clients/assets.hpp"
#include "config/assets.hpp"
#include "db/db.hpp"
#include "error/error.hpp"
#include "app/dispatcher.hpp"

namespace commands::asset {

void register_commands(app::Registry& registry);

// The built-ins the user deleted. A failed read is an error, never an empty
// set: a deleted item must not be fetched again because the database hiccuped.
error::Result<clients::assets::HiddenSet> hidden_builtin_paths(db::Db& db);

// What one download run covers: the embedded manifest's files, save in tests.
struct DownloadRun {
  std::filesystem::path root;
  std::string base_url;
  clients::assets::HiddenSet hidden;
  std::vector<clients::assets::ManifestEntry> pinned;
  config::assets::HostedFiles hosted;  // described by the host's own manifest
  clients::assets::download::Settings settings;
};

// The download run's thread: fetches the host's manifest when files are
// hosted, installs the missing files, then sends the one final
// "assets://progress" event (none once the application shuts down) and clears
// the running flag.
void assets_download_thread(app::App& app, DownloadRun run, app::RunningFlag running);

// The final event of a run, from the status after it.
clients::assets::AssetsProgress final_progress(const error::Result<void>& outcome,
                                               const clients::assets::AssetsStatus& after);

void register_download_commands(app::Registry& registry);
void register_import_commands(app::Registry& registry);

}  // namespace commands::asset
