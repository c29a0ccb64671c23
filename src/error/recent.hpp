#pragma once
// The in-memory log of the last errors shown to the user, read by the support
// diagnostics. Details are redacted (links, file paths) before they are kept.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace error::recent {

inline constexpr std::size_t kCapacity = 10;
inline constexpr std::size_t kMaxDetailChars = 600;

struct RecentError {
  std::string at;      // whole seconds since the Unix epoch; empty if the clock reads earlier
  std::string shown;   // the English text shown, with the support hint when flagged
  std::string detail;  // the redacted technical text, at most 600 characters plus an ellipsis
  std::string message;  // the message as the user read it, in the interface's language then
  bool operator==(const RecentError&) const = default;
};

// Logs "error shown to user: {detail}" on standard error and keeps the entry,
// unless the newest entry has the same redacted detail. Without a `message`
// the user read the English text.
void record(std::string_view shown, std::string_view detail, std::string_view message = {});
// Writes one line to standard error with links and file paths redacted, as
// the kept entries are.
void log(std::string_view line);
// Newest first.
std::vector<RecentError> snapshot();
// Empties the log (tests start from a known state).
void clear();

// Names the data directory, redacted wherever it appears (start-up; tests).
// An empty path names none.
void set_data_dir(const std::filesystem::path& dir);

// Replaces links with "<link>" and file paths with "<path>": every absolute
// path, home, share and "./" paths, relative file names ("clips/a.mp4") and
// the data directory wherever it appears.
std::string redact(std::string_view detail);
// The redacted detail cut to 600 characters, with "…" appended when cut.
std::string redact_and_cut(std::string_view detail);

// {"at":"...","shown":"...","detail":"...","message":"..."}
nlohmann::ordered_json to_value(const RecentError& entry);
nlohmann::ordered_json to_value(const std::vector<RecentError>& entries);

}  // namespace error::recent
