#include "commands/download.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace commands::download {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

}  // namespace

std::optional<double> parse_ytdlp_progress(std::string_view line) {
  constexpr std::string_view marker = "[brprog]";
  auto at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(at + marker.size());
  rest = trim(rest.substr(0, rest.find(marker)));
  while (rest.ends_with('%')) rest.remove_suffix(1);
  rest = trim(rest);
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc{} || ptr != rest.data() + rest.size() || std::isnan(value)) return std::nullopt;
  return std::clamp(value / 100.0, 0.0, 1.0);
}

}  // namespace commands::download
