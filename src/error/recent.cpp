#include "error/recent.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "error/text.hpp"

namespace error::recent {

namespace {

struct Log {
  std::mutex lock;
  std::deque<RecentError> entries;  // oldest first
};

Log& log() {
  static Log state;
  return state;
}

bool starts_with(std::string_view s, std::size_t pos, std::string_view prefix) {
  return s.substr(pos, prefix.size()) == prefix;
}

bool starts_with_ignoring_case(std::string_view s, std::size_t pos, std::string_view prefix) {
  if (s.size() - pos < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[pos + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Starts of paths that do not begin with "/": the home folder, network shares,
// and paths relative to the working directory.
constexpr std::array<std::string_view, 4> kPathStarts = {"~/", "\\\\", "./", "../"};

// The data directory, wherever it lies: set once at start-up, read by every redaction.
std::mutex data_dir_lock;
std::string data_dir_text;

std::string data_dir() {
  std::lock_guard guard(data_dir_lock);
  return data_dir_text;
}

bool is_link_at(std::string_view s, std::size_t pos) {
  // Schemes are matched in any case: an upper-case link is still a link.
  return starts_with_ignoring_case(s, pos, "http://") || starts_with_ignoring_case(s, pos, "https://");
}

// True when a redacted link or path stops before the character at pos.
bool ends_a_span(std::string_view s, std::size_t pos) {
  switch (s[pos]) {
    case '\n': case '\r': case '"': case '\'': case '(': case ')':
    case '<': case '>': case '[': case ']': case '`':
      return true;
    case ':':
      return pos + 1 < s.size() && s[pos + 1] == ' ';
    case ' ':
      return starts_with(s, pos + 1, "\xE2\x80\x94");  // " —"
    default:
      return starts_with(s, pos, "\xE2\x80\x9C") || starts_with(s, pos, "\xE2\x80\x9D");  // “ ”
  }
}

bool is_blank_or_end(std::string_view s, std::size_t pos) {
  return pos >= s.size() || s[pos] == ' ' || s[pos] == '\t' || ends_a_span(s, pos);
}

// Where a redacted link or path ends: before the first stopping character.
std::size_t end_of_span(std::string_view s, std::size_t pos) {
  while (pos < s.size() && !ends_a_span(s, pos)) ++pos;
  return pos;
}

// A word that names a file below a folder ("clips/a.mp4", "jobs\\x.json"): it has a
// separator and its last part ends in an extension with a letter in it. Fractions
// ("1/2"), pairs ("and/or") and media types ("video/mp4") are not file names.
// Gives where the word ends, before any closing punctuation.
std::optional<std::size_t> relative_file_end(std::string_view s, std::size_t pos) {
  std::size_t end = pos;
  while (!is_blank_or_end(s, end)) ++end;
  while (end > pos && std::string_view(",.;:!?").find(s[end - 1]) != std::string_view::npos) --end;
  const std::string_view word = s.substr(pos, end - pos);
  const auto separator = word.find_last_of("/\\");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  const std::string_view last = word.substr(separator + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = last.substr(dot + 1);
  if (extension.empty() || extension.size() > 5) return std::nullopt;
  bool letter = false;
  for (char c : extension) {
    if (!is_ascii_letter(c) && !(c >= '0' && c <= '9')) return std::nullopt;
    letter = letter || is_ascii_letter(c);
  }
  if (!letter) return std::nullopt;
  return end;
}

// Where a path that begins at pos ends; nothing when no path begins there.
// A path with a known start runs to the first stopping character (blanks do not
// stop it, as file names hold blanks); a relative file name is one word.
std::optional<std::size_t> path_end(std::string_view s, std::size_t pos) {
  const bool drive =
      pos + 2 < s.size() && is_ascii_letter(s[pos]) && s[pos + 1] == ':' && (s[pos + 2] == '\\' || s[pos + 2] == '/');
  // Every absolute path, whatever its first folder; a slash standing alone is not one.
  const bool absolute = s[pos] == '/' && !is_blank_or_end(s, pos + 1);
  const bool known_start =
      std::ranges::any_of(kPathStarts, [&](std::string_view start) { return starts_with(s, pos, start); });
  if (drive || absolute || known_start) return end_of_span(s, pos);
  // A relative name is looked for at the start of a word only, so that each word
  // is read once.
  const bool word_start = pos == 0 || std::string_view(" \t\n\r\"'()<>[]`").find(s[pos - 1]) != std::string_view::npos;
  return word_start ? relative_file_end(s, pos) : std::nullopt;
}

std::string now_text() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? std::string() : std::to_string(seconds);
}

}  // namespace

void set_data_dir(const std::filesystem::path& dir) {
  std::string text = dir.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::lock_guard guard(data_dir_lock);
  data_dir_text = text.size() > 1 ? std::move(text) : std::string();
}

std::string redact(std::string_view detail) {
  const std::string private_dir = data_dir();
  std::string out;
  out.reserve(detail.size());
  bool boundary = true;  // a link or path may begin here
  std::size_t pos = 0;
  while (pos < detail.size()) {
    // The data directory is redacted even where it is glued to other text.
    if (!private_dir.empty() && starts_with(detail, pos, private_dir)) {
      out.append("<path>");
      pos = end_of_span(detail, pos + private_dir.size());
      boundary = true;
      continue;
    }
    if (boundary) {
      const bool link = is_link_at(detail, pos);
      const auto path = link ? std::nullopt : path_end(detail, pos);
      if (link || path) {
        out.append(link ? "<link>" : "<path>");
        pos = link ? end_of_span(detail, pos) : *path;
        // The stopping character is scanned normally, and it is never a letter or digit.
        boundary = true;
        continue;
      }
    }
    auto cp = text::decode(detail, pos);
    out.append(detail.substr(pos, cp.size));
    boundary = !(cp.value == '_' || text::is_alphanumeric(cp.value));
    pos += cp.size;
  }
  return out;
}

std::string redact_and_cut(std::string_view detail) {
  std::string redacted = redact(detail);
  if (text::length(redacted) <= kMaxDetailChars) return redacted;
  std::string cut(text::prefix(redacted, kMaxDetailChars));
  cut.append("\xE2\x80\xA6");  // …
  return cut;
}

void log(std::string_view line) {
  const auto text = redact(line);
  std::fprintf(stderr, "%s\n", text.c_str());
}

void record(std::string_view shown, std::string_view detail, std::string_view message) {
  log("error shown to user: " + std::string(detail));
  RecentError entry{now_text(), std::string(shown), redact_and_cut(detail),
                    redact(message.empty() ? shown : message)};

  auto& state = log();
  std::lock_guard guard(state.lock);
  if (!state.entries.empty() && state.entries.back().detail == entry.detail) return;
  if (state.entries.size() >= kCapacity) state.entries.pop_front();
  state.entries.push_back(std::move(entry));
}

std::vector<RecentError> snapshot() {
  auto& state = log();
  std::lock_guard guard(state.lock);
  return {state.entries.rbegin(), state.entries.rend()};
}

void clear() {
  auto& state = log();
  std::lock_guard guard(state.lock);
  state.entries.clear();
}

nlohmann::ordered_json to_value(const RecentError& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["at"] = entry.at;
  out["shown"] = entry.shown;
  out["detail"] = entry.detail;
  out["message"] = entry.message;
  return out;
}

nlohmann::ordered_json to_value(const std::vector<RecentError>& entries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& entry : entries) out.push_back(to_value(entry));
  return out;
}

}  // namespace error::recent
