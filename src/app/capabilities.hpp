#pragma once
// What the interface may call of the shell's own ("plugin:") commands: the one
// capability of the main window, expanded into an access table, and the
// opener's link scope.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace app::capabilities {

inline constexpr std::string_view kMainWindow = "main";

// Every command key the capability grants, in group order ("plugin:event|listen", ...).
std::span<const std::string> granted_keys();

// The refusal text of a call, or nothing when the call is admitted. The table
// applies to "plugin:" commands and to every call from a remote origin; the
// application's own commands from our own page pass without a rule.
std::optional<std::string> refusal(std::string_view command, std::string_view window_label, bool local_origin);

// "Command {} not allowed by ACL"
std::string not_allowed_text(std::string_view command);

// Whole-string glob: "*" matches any run of characters ("/" included); case-sensitive.
bool glob_match(std::string_view pattern, std::string_view text);

// The opener's scope: mailto:, tel:, http:// and https:// links, no program named.
bool url_allowed(std::string_view url, std::optional<std::string_view> with_program);

// "Not allowed to open url {}{}": the URL, then " with " and the program when one was named.
std::string url_refusal_text(std::string_view url, std::optional<std::string_view> with_program);

}  // namespace app::capabilities
