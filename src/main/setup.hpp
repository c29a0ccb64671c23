#pragma once
// The setup hook: runs once before the first command is handled. It prepares
// the data directory, publishes the artifact and asset roots, opens the
// database, settles the interface language, marks interrupted jobs and
// restores the device calibration.
#include <filesystem>
#include <optional>

#include "error/error.hpp"
#include "app/state.hpp"

namespace start {

// $XDG_DATA_HOME (when absolute), else $HOME/.local/share, joined with the
// identifier; nothing when neither is usable.
std::optional<std::filesystem::path> resolve_data_dir(const char* xdg_data_home, const char* home);

// The data directory from the environment. Does not create it. Stops the
// process with "failed to resolve app data dir" when it cannot be resolved.
std::filesystem::path app_data_dir();

// Runs the start-up steps on `app` (whose data_dir is set). Only creating the
// data directory fails the hook; the database step stops the process.
error::Result<void> setup(app::App& app);

}  // namespace start
