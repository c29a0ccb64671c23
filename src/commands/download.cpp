#include "commands/download.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "clients/ffmpeg_tool.hpp"

namespace commands::download {

std::optional<double> parse_ytdlp_progress(std::string_view line) {
  constexpr std::string_view marker = "[brprog]";
  auto at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(at + marker.size());
  rest = clients::ffmpeg::trim_blanks(rest.substr(0, rest.find(marker)));
  while (rest.ends_with('%')) rest.remove_suffix(1);
  rest = clients::ffmpeg::trim_blanks(rest);
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc{} || ptr != rest.data() + rest.size() || std::isnan(value)) return std::nullopt;
  return std::clamp(value / 100.0, 0.0, 1.0);
}

}  // namespace commands::download
