#include "error/recent.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>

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

// Roots of absolute paths that name a user's files, on the three desktop systems.
constexpr std::array<std::string_view, 20> kPathRoots = {
    "/Users/", "/home/", "/private/", "/var/", "/tmp/", "/Volumes/", "/Applications/", "~/", "\\\\",
    "/root/", "/opt/", "/mnt/", "/media/", "/srv/", "/usr/", "/run/", "/etc/", "/dev/", "./", "../"};

bool is_link_at(std::string_view s, std::size_t pos) {
  // Schemes are matched in any case: an upper-case link is still a link.
  return starts_with_ignoring_case(s, pos, "http://") || starts_with_ignoring_case(s, pos, "https://");
}

bool is_path_at(std::string_view s, std::size_t pos) {
  if (pos + 2 < s.size() && is_ascii_letter(s[pos]) && s[pos + 1] == ':' && (s[pos + 2] == '\\' || s[pos + 2] == '/')) {
    return true;
  }
  for (auto root : kPathRoots) {
    if (starts_with(s, pos, root)) return true;
  }
  return false;
}

// Where a redacted link or path ends: before the first stopping character.
std::size_t end_of_span(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    const char c = s[pos];
    switch (c) {
      case '\n': case '\r': case '"': case '\'': case '(': case ')':
      case '<': case '>': case '[': case ']': case '`':
        return pos;
      case ':':
        if (pos + 1 < s.size() && s[pos + 1] == ' ') return pos;
        break;
      case ' ':
        if (starts_with(s, pos + 1, "\xE2\x80\x94")) return pos;  // " —"
        break;
      default:
        break;
    }
    if (starts_with(s, pos, "\xE2\x80\x9C") || starts_with(s, pos, "\xE2\x80\x9D")) return pos;  // “ ”
    ++pos;
  }
  return pos;
}

std::string now_text() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? std::string() : std::to_string(seconds);
}

}  // namespace

std::string redact(std::string_view detail) {
  std::string out;
  out.reserve(detail.size());
  bool boundary = true;  // a link or path may begin here
  std::size_t pos = 0;
  while (pos < detail.size()) {
    if (boundary) {
      const bool link = is_link_at(detail, pos);
      if (link || is_path_at(detail, pos)) {
        out.append(link ? "<link>" : "<path>");
        pos = end_of_span(detail, pos);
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

void record(std::string_view shown, std::string_view detail) {
  std::fprintf(stderr, "error shown to user: %.*s\n", static_cast<int>(detail.size()), detail.data());
  RecentError entry{now_text(), std::string(shown), redact_and_cut(detail)};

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
  return out;
}

nlohmann::ordered_json to_value(const std::vector<RecentError>& entries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& entry : entries) out.push_back(to_value(entry));
  return out;
}

}  // namespace error::recent
