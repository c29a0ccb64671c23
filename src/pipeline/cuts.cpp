#include "pipeline/cuts.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>

#include "error/text.hpp"

namespace pipeline::cuts {

namespace {

// The middle of the nearest silence within window of t (the first stored one
// among equally near spans), or t itself when none is that near.
std::int64_t snap_point(std::int64_t t, const std::vector<SilenceSpan>& silences, std::int64_t window) {
  const SilenceSpan* chosen = nullptr;
  std::int64_t best = 0;
  for (const auto& span : silences) {
    // A reversed span is read as the same stretch with its ends swapped.
    const auto lo = std::min(span.start_ms, span.end_ms);
    const auto hi = std::max(span.start_ms, span.end_ms);
    const auto nearest = std::clamp(t, lo, hi);
    const auto distance = nearest > t ? nearest - t : t - nearest;
    if (distance > window) continue;
    if (chosen == nullptr || distance < best) {
      chosen = &span;
      best = distance;
    }
  }
  if (chosen == nullptr) return t;
  // Summed in 128 bits so that spans near the 64-bit limits cannot overflow.
  const auto sum = static_cast<__int128>(chosen->start_ms) + chosen->end_ms;
  return static_cast<std::int64_t>(sum / 2);
}

}  // namespace

std::int64_t parse_snap_window(std::optional<std::string_view> text) {
  if (!text) return kDefaultSnapWindowMs;
  auto digits = error::text::trim(*text);
  // from_chars takes a minus but not a plus; a sign must be followed by digits only.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const auto unsigned_part = !digits.empty() && digits.front() == '-' ? digits.substr(1) : digits;
  if (unsigned_part.empty() || unsigned_part.find_first_not_of("0123456789") != std::string_view::npos)
    return kDefaultSnapWindowMs;
  std::int64_t value = 0;
  const auto* end = digits.data() + digits.size();
  const auto [stop, ec] = std::from_chars(digits.data(), end, value);
  if (ec != std::errc{} || stop != end || value < 0) return kDefaultSnapWindowMs;
  return value;
}

std::int64_t snap_window_ms() {
  const char* value = std::getenv("BROLVEK_CUT_SNAP_MS");
  if (value == nullptr) return parse_snap_window(std::nullopt);
  return parse_snap_window(std::string_view(value));
}

std::vector<TimeRange> snap_cuts(const std::vector<TimeRange>& ranges, const std::vector<SilenceSpan>& silences,
                                 std::int64_t window) {
  auto out = ranges;
  if (out.empty() || window < 1) return out;
  const auto n = out.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto& range = out[i];
    if (i > 0) range.start_ms = snap_point(ranges[i].start_ms, silences, window);
    if (i + 1 < n) range.end_ms = snap_point(ranges[i].end_ms, silences, window);
    if (range.start_ms >= range.end_ms) range = ranges[i];
  }
  for (std::size_t i = 1; i < n; ++i) {
    auto& previous = out[i - 1];
    auto& current = out[i];
    if (current.start_ms >= previous.end_ms) continue;
    if (previous.end_ms < current.end_ms) {
      current.start_ms = previous.end_ms;
    } else {
      previous.end_ms = ranges[i - 1].end_ms;
      current.start_ms = ranges[i].start_ms;
    }
  }
  return out;
}

}  // namespace pipeline::cuts
