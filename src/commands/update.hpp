#pragma once
// Update check and install, and the update log.
//
// `check_for_update` asks the update service for a newer release and keeps
// an offer as the pending update in `UpdateState` (the last completed check
// wins; a failed or unanswered one leaves it). `install_update` claims the single-operation
// slot under "update:install" and starts one thread that downloads the
// package with "update://progress" events, verifies its signature, installs
// it (before-exit hook, swap by renames) and restarts into the new version.
// A failure before the hook ends in a "failed" event; one after it restarts.
//
// The package download carries the installation id but never the access
// token. Every step writes to "update.log" in the data directory.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "app/dispatcher.hpp"
#include "app/state.hpp"
#include "platform/updater/package.hpp"
#include "platform/updater/updater.hpp"
#include "json/record.hpp"

namespace commands::update {

using UpdateState = app::UpdateState;
using error::UpdateStep;

inline constexpr std::string_view kDefaultServiceBase = "https://api.brolvek.app";
inline constexpr std::string_view kProgressEvent = "update://progress";
inline constexpr std::string_view kSlotKey = "update:install";
// The app setting holding the service access token, sealed like the API key.
inline constexpr std::string_view kAccessTokenSetting = "service_access_token";

// Where and how updates come from and go to.
struct Service {
  // Without a trailing slash. Empty: the base address the support service
  // is configured with (the two share it), else the built-in one.
  std::string base_url;
  std::string public_key;
  std::optional<std::filesystem::path> trusted_ca;  // tests only
  std::chrono::milliseconds check_timeout{20'000};
  std::filesystem::path executable;  // the installed executable that an update replaces
  std::function<error::Result<void>()> restart;
  platform::updater::Mover mover = platform::updater::move_path;  // the swap's steps (tests stop it midway)
};

// The product's: the shared base address, the built-in key, the running executable.
Service product_service();
// The service the commands use: the product's unless a test replaced it.
Service current_service();
void replace_service_for_tests(std::optional<Service> service);

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::string notes;
  std::optional<std::string> pub_date;
  bool critical = false;
};

constexpr auto describe_json(const UpdateInfo*) {
  using namespace json::record;
  using U = UpdateInfo;
  return record<U>("UpdateInfo", field("version", &U::version), field("current_version", &U::current_version),
                   field("notes", &U::notes), field("pub_date", &U::pub_date), field("critical", &U::critical));
}

struct UpdateProgress {
  std::string status;  // "downloading", "installing", "failed"
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> error;
};

constexpr auto describe_json(const UpdateProgress*) {
  using namespace json::record;
  using P = UpdateProgress;
  return record<P>("UpdateProgress", field("status", &P::status), field("downloaded_bytes", &P::downloaded_bytes),
                   field("total_bytes", &P::total_bytes), field("error", &P::error));
}

UpdateInfo update_info(const platform::updater::Update& update);
// Always AppError::Update; signature failures take the Signature step.
error::AppError update_error(const platform::updater::Failure& failure, UpdateStep step);

nlohmann::ordered_json to_json(const UpdateInfo& info);
nlohmann::ordered_json to_json(const UpdateProgress& progress);

// Appends "[%Y-%m-%d %H:%M:%S] entry\n" (local time) to update.log, after
// deleting a log larger than 65,536 bytes. Never fails.
void log_update(app::App& app, std::string_view entry);
// "ui: " and the note's first 300 characters.
void note_update(app::App& app, std::string_view note);

// What a check learned: an offer, none (up to date), or that no answer came
// at all (offline, the service down). An unreachable service is a state the
// interface shows quietly, not a failed check: the command answers it as
// {"unreachable": true}, an offer as `UpdateInfo` and no update as null.
struct CheckOutcome {
  std::optional<UpdateInfo> offer;
  bool unreachable = false;
};
nlohmann::ordered_json to_json(const CheckOutcome& outcome);

// A scheduled check (a page's own, at its load and then every few hours) asks
// the service only when it has not answered for kScheduledCheckEvery: until
// then it answers what the last answer said. A check the user asks for always asks.
inline constexpr std::chrono::hours kScheduledCheckEvery{5};
error::Result<CheckOutcome> check_for_update(app::App& app, bool scheduled = false);
error::Result<void> install_update(app::App& app);

// The install thread's work; the thread itself releases the slot and restarts.
error::Result<void> download_and_install(app::App& app, const platform::updater::Update& update);
void emit_progress(app::App& app, const UpdateProgress& progress);
// Whether an install thread is still running (tests wait for it to end).
bool install_in_progress();

void register_commands(app::Registry& registry);

}  // namespace commands::update
