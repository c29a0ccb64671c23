#pragma once
// The one desktop window: WebKitGTK showing the interface from the loopback
// server. GTK runs on the thread that calls `run`; other threads reach it
// through `run_on_ui`.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace platform::shell::window {

struct Config {
  std::string label = "main";
  std::string title = "Brolvek";
  int width = 800;
  int height = 600;
  int min_width = 800;
  int min_height = 600;
  bool developer_tools = false;
  // Where the web view keeps what the page stores (local storage, caches);
  // the web view's own default place when empty.
  std::filesystem::path web_data_dir;
  // When set, the window checks itself instead of running for the user: once
  // the page has loaded it waits for the page's heading, calls a command from
  // the page, tries to shrink the window below its minimum, saves a picture of
  // the page here (PNG), reports and closes.
  std::filesystem::path check_snapshot;
};

struct Hooks {
  // A window event for the page ("window://drag-drop", ...) with its JSON payload.
  std::function<void(std::string_view event, std::string payload_json)> emit;
  // A path the user dropped on the window.
  std::function<void(const std::filesystem::path&)> chosen;
  // A link the page asked to leave the web view for.
  std::function<void(const std::string& url)> open_link;
  // The report of a self-check (JSON text): "window" and "shrunk" sizes,
  // "title", "page" (what the page answered), "snapshot" {path, width, height},
  // or "error".
  std::function<void(const std::string& report_json)> checked;
};

// True when DISPLAY or WAYLAND_DISPLAY names a display.
bool display_available();

// Opens the window on `url` and runs its event loop on the calling thread
// until the window closes or `close` is called. `ready` runs on that thread
// once the window exists. Fails when GTK cannot open the display.
error::Result<void> run(const Config& config, const std::string& url, Hooks hooks, const std::function<void()>& ready);

// Runs `job` on the window's thread and waits for it; false (job not run)
// when no window is running.
bool run_on_ui(const std::function<void()>& job);

// Ends the event loop (from any thread); nothing when no window runs.
void close();

// Brings the window to the front (from any thread); nothing when no window runs.
void present();

// The paths of a text/uri-list drop: file: URIs decoded, comments and other schemes skipped.
std::vector<std::filesystem::path> paths_from_uri_list(std::string_view uri_list);

// Whether a navigation away from the page goes to the opener instead: links
// with the http, https, mailto or tel scheme that leave our own origin.
bool external_link(std::string_view url, std::string_view own_origin);

}  // namespace platform::shell::window
