// The install of the pending update: the command, its thread and the
// download with its progress events and log lines.
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "commands/update.hpp"
#include "config/cancel.hpp"
#include "i18n/i18n.hpp"
#include "platform/updater/package.hpp"

namespace commands::update {

namespace {

// With 16 KiB chunks the page gets an event every 16 chunks (262,144 bytes) and the log a line
// every 256 chunks (4,194,304 bytes), so neither is written to for each chunk.
constexpr std::uint64_t kLogEveryBytes = 4 * 1024 * 1024;
constexpr std::uint64_t kEmitEveryBytes = 256 * 1024;

// Raised before the thread is made and lowered as the thread's last act, so it still counts a
// thread that is inside its restart call.
std::atomic<int> g_install_threads{0};

std::string optional_text(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

void restart(app::App& app, const Service& service) {
  if (!service.restart) return;
  // The restart ends this process without its destructors: the interface's
  // latest choices go to disk first.
  if (app.kept) app.kept->flush();
  if (auto failed = service.restart(); !failed) log_update(app, fmt::format("restart failed: {}", error::display(failed.error())));
}

// The slot is released before the outcome is announced, so a page that answers the "failed" event
// with another try does not find its own finished run in the way.
void install_thread(app::App& app, const platform::updater::Update& update) {
  const auto service = current_service();
  auto outcome = download_and_install(app, update);
  config::cancel::clear_if_current(kSlotKey);
  if (outcome) {
    log_update(app, "installed; restarting");
    restart(app, service);
    return;
  }
  log_update(app, fmt::format("install failed: {}", error::display(outcome.error())));
  // Once the teardown has run, this process is no longer fit to carry on, so even a failed install
  // ends in a restart and the page gets no "failed" event.
  if (config::cancel::is_shutting_down()) {
    log_update(app, "the pre-exit teardown had already run; restarting the app");
    restart(app, service);
    return;
  }
  // The log keeps the technical error, while the page gets the message for users, translated into
  // the locale current at this moment.
  const auto message = error::user_message(outcome.error());
  emit_progress(app, {"failed", 0, std::nullopt, i18n::translate(message.msg, i18n::current_locale())});
}

}  // namespace

bool install_in_progress() { return g_install_threads.load() > 0; }

void emit_progress(app::App& app, const UpdateProgress& progress) { app::emit(app, kProgressEvent, to_json(progress)); }

error::Result<void> download_and_install(app::App& app, const platform::updater::Update& update) {
  emit_progress(app, {"downloading", 0, std::nullopt, std::nullopt});
  std::uint64_t received = 0, last_logged = 0, last_emitted = 0;
  // Both thresholds count from the last report, not from fixed multiples. The second test makes
  // sure a known total is reported when reached: with 200,000 bytes in chunks of 100,000, the
  // first chunk emits nothing and the second emits 200,000 of 200,000.
  const auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
    received += length;
    if (received - last_logged >= kLogEveryBytes) {
      last_logged = received;
      log_update(app, fmt::format("downloading: {} of {} bytes", received, optional_text(total)));
    }
    if (received - last_emitted >= kEmitEveryBytes || (total && received == *total)) {
      last_emitted = received;
      emit_progress(app, {"downloading", received, total, std::nullopt});
    }
  };
  auto package = platform::updater::download(update, on_chunk);
  if (!package) return error::fail(update_error(package.error(), UpdateStep::Download));
  // The size of the finished package serves as both received and total bytes below, so the page
  // has a full count even if the server never gave a length.
  const std::uint64_t size = package->size();
  log_update(app, fmt::format("downloaded {} bytes; starting the installer", size));
  emit_progress(app, {"installing", size, size, std::nullopt});

  const auto service = current_service();
  // An empty path would hand the installer an empty folder and an empty file name, so the run
  // stops before anything is swapped.
  if (service.executable.empty()) {
    return error::fail(error::update(UpdateStep::Install, "the installed executable is unknown"));
  }
  auto installed = platform::updater::install(update, *package, service.executable.parent_path(),
                                              service.executable.filename().string(), service.mover);
  if (!installed) return error::fail(update_error(installed.error(), UpdateStep::Install));
  return {};
}

error::Result<void> install_update(app::App& app) {
  log_update(app, "install requested");
  std::optional<platform::updater::Update> copy;
  {
    // The copy lets a later check replace the pending update without touching this run. The
    // pending one stays in place, so a failed install can be tried again without a new check.
    std::lock_guard lock(app.update.mutex);
    copy = app.update.pending;
  }
  if (!copy) {
    log_update(app, "nothing to install: no update from the last check");
    return error::fail(error::internal("install_update without a pending update"));
  }
  // A run the user has just cancelled is waited for while it writes its end.
  if (!config::cancel::begin_once_ended(kSlotKey)) {
    log_update(app, "install refused: something else is running");
    return error::fail(error::busy(i18n::msg("error.busy.somethingRunning")));
  }
  // From here the slot is held, and each way out must release it: install_thread once its work
  // ends, or the catch below.
  log_update(app, fmt::format("install {} from {}", copy->version, copy->download_url));
  // Counted before the thread exists, so install_in_progress cannot answer false between this
  // call's return and the thread's first step.
  ++g_install_threads;
  try {
    // The thread is detached and keeps only a reference to the app, which must outlive it. The
    // update is moved into the closure, so it lives as long as the thread's work.
    std::thread([&app, update = std::move(*copy)] {
      install_thread(app, update);
      --g_install_threads;
    }).detach();
  } catch (const std::system_error& e) {
    // No thread was started, so nothing else will lower the count or free the slot.
    --g_install_threads;
    config::cancel::clear_if_current(kSlotKey);
    return error::fail(error::internal(fmt::format("the install could not start: {}", e.what())));
  }
  return {};
}

}  // namespace commands::update
