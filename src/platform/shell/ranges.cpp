/*
 * Turns a Range header and a file size into one decision: send everything, one piece, or nothing.
 * Each comma-separated item is parsed and clamped to the file, then the surviving spans are sorted
 * and merged. Only a single remaining span gives a partial answer. A malformed item voids the
 * whole header, while a valid one outside the file is merely left out.
 */
#include "platform/shell/ranges.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

namespace platform::shell::ranges {

namespace {

struct Span {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects trailing characters such as "12x"; signs, blanks and values beyond 64
  // bits fail as well.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool unit_is_bytes(std::string_view unit) {
  constexpr std::string_view kBytes = "bytes";
  return unit.size() == kBytes.size() && std::equal(unit.begin(), unit.end(), kBytes.begin(), [](char a, char b) {
           // Setting bit 0x20 lowers an ASCII letter, so "Bytes" matches too.
           return (a | 0x20) == b;
         });
}

// One range item: "first-last", "first-" or "-suffix". Nothing when malformed.
// A well-formed item that selects no byte of the file gives an empty span list.
std::optional<std::optional<Span>> read_item(std::string_view item, std::uint64_t size) {
  const auto dash = item.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto head = item.substr(0, dash);
  const auto tail = item.substr(dash + 1);
  if (head.empty()) {
    const auto suffix = number(tail);
    if (!suffix) return std::nullopt;
    // Also keeps size - 1 below from wrapping around for an empty file.
    if (*suffix == 0 || size == 0) return std::optional<Span>{};
    // For 1000 bytes, "-200" gives 800 to 999, and "-5000" is cut to the whole file, 0 to 999.
    return std::optional<Span>(Span{size - std::min(*suffix, size), size - 1});
  }
  const auto first = number(head);
  if (!first) return std::nullopt;
  std::uint64_t last = UINT64_MAX;
  if (!tail.empty()) {
    const auto given = number(tail);
    if (!given || *given < *first) return std::nullopt;
    last = *given;
  }
  // Past this check the size is at least 1, so size - 1 is a valid last byte.
  if (*first >= size) return std::optional<Span>{};
  return std::optional<Span>(Span{*first, std::min(last, size - 1)});
}

}  // namespace

Plan plan(std::string_view header, std::uint64_t size) {
  header = trim(header);
  const auto eq = header.find('=');
  if (header.empty() || eq == std::string_view::npos || !unit_is_bytes(trim(header.substr(0, eq)))) return {};
  std::vector<Span> spans;
  std::size_t items = 0;
  auto rest = header.substr(eq + 1);
  while (true) {
    const auto comma = rest.find(',');
    const auto item = trim(rest.substr(0, comma));
    // Empty list elements are allowed; anything malformed voids the header.
    if (!item.empty()) {
      // Items that select nothing count towards the bound too; empty list elements do not.
      if (++items > kMaxItems) return {};
      const auto span = read_item(item, size);
      if (!span) return {};
      if (*span) spans.push_back(**span);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (items == 0) return {};
  // Every item was well formed, yet none touches the file.
  if (spans.empty()) return {Answer::Unsatisfiable};
  // Sorted by start, each span needs comparing only with the last merged one.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
  std::vector<Span> merged{spans.front()};
  for (const auto& span : spans) {
    auto& top = merged.back();
    // The + 1 joins neighbours: "0-99,100-199" becomes 0 to 199. It cannot overflow, as last is at
    // most size - 1.
    if (span.first <= top.last + 1) {
      top.last = std::max(top.last, span.last);
    } else {
      merged.push_back(span);
    }
  }
  if (merged.size() > 1) return {};
  return {Answer::Partial, merged.front().first, merged.front().last};
}

}  // namespace platform::shell::ranges
