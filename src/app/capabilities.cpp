/*
 * Decides which commands the interface may call and which links may be opened, both from tables
 * fixed in the code. The grouped command names are flattened once into full keys, and a plugin
 * call is admitted when its key is in that list and it comes from the main window's local page.
 * Links are compared with a few glob patterns instead. The link check answers only yes or no, so
 * its refusal text comes from a separate function.
 */
#include "app/capabilities.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

namespace app::capabilities {

namespace {

// The members are views because the table is filled from string literals, which live as long as
// the program.
struct Group {
  std::string_view module;
  std::vector<std::string_view> commands;
};

// The default groups granted to the main window, in the order the
// capability lists them.
const std::vector<Group>& groups() {
  static const std::vector<Group> kGroups = {
      {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
        "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"app",
       {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener",
        "supports_multiple_windows"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"resources", {"close"}},
      {"menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
        "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"}},
      {"dialog", {"message", "save", "open"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
  };
  return kGroups;
}

// Joins module and command into one key, so "new" under "menu" and "new" under "tray" stay apart
// as "plugin:menu|new" and "plugin:tray|new".
std::vector<std::string> expand() {
  std::vector<std::string> keys;
  for (const auto& group : groups()) {
    for (const auto command : group.commands) keys.push_back(fmt::format("plugin:{}|{}", group.module, command));
  }
  return keys;
}

constexpr std::array<std::string_view, 4> kUrlScope = {"mailto:*", "tel:*", "http://*", "https://*"};

}  // namespace

// The list is built on the first call and never changed afterwards, so the returned span stays
// valid for the rest of the program.
std::span<const std::string> granted_keys() {
  static const std::vector<std::string> kKeys = expand();
  return kKeys;
}

std::string not_allowed_text(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

std::optional<std::string> refusal(std::string_view command, std::string_view window_label, bool local_origin) {
  const bool plugin = command.starts_with("plugin:");
  if (!plugin && local_origin) return std::nullopt;
  // The one capability admits local calls from the main window only, and it
  // names no application command.
  const auto keys = granted_keys();
  // The whole key must be equal, prefix included. An application command from a remote origin also
  // ends here and is refused, because it lacks the prefix.
  const bool granted = plugin && local_origin && window_label == kMainWindow &&
                       std::find(keys.begin(), keys.end(), command) != keys.end();
  if (granted) return std::nullopt;
  return not_allowed_text(command);
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear enough for URLs.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  // A star first matches nothing, and its place is remembered. For "a*bc" on "abbc" the star
  // starts empty, "b" matches, then "c" fails on the second "b".
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Retries from just after the last star with that star taking one more character. In the
      // example it now covers the first "b", and the rest matches "bc".
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Leftover stars may match nothing, so "tel:*" accepts "tel:", but any other leftover pattern
  // character means the text was too short.
  return p == pattern.size();
}

bool url_allowed(std::string_view url, std::optional<std::string_view> with_program) {
  if (with_program) return false;
  return std::any_of(kUrlScope.begin(), kUrlScope.end(), [&](auto pattern) { return glob_match(pattern, url); });
}

std::string url_refusal_text(std::string_view url, std::optional<std::string_view> with_program) {
  return fmt::format("Not allowed to open url {}{}", url, with_program ? fmt::format(" with {}", *with_program) : "");
}

}  // namespace app::capabilities
