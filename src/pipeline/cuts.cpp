#include "pipeline/cuts.hpp"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <optional>
#include <cstdlib>
#include <string>

#include "error/text.hpp"

namespace pipeline::cuts {

namespace {

// The nearest silence within window of t (the first stored one among
// equally near spans), or none.
const SilenceSpan* nearest_silence(std::int64_t t, const std::vector<SilenceSpan>& silences, std::int64_t window) {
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
  return chosen;
}

// The middle of the nearest silence within window of t, or t itself when none is that near.
std::int64_t snap_point(std::int64_t t, const std::vector<SilenceSpan>& silences, std::int64_t window) {
  const SilenceSpan* chosen = nearest_silence(t, silences, window);
  if (chosen == nullptr) return t;
  // Summed in 128 bits so that spans near the 64-bit limits cannot overflow.
  const auto sum = static_cast<__int128>(chosen->start_ms) + chosen->end_ms;
  return static_cast<std::int64_t>(sum / 2);
}

// How far into a pause a clip's outer edge goes from the speech beside it:
// a fading end or a soft beginning (the silences are 15 dB under the median
// level, word times end where the sound falls under a twentieth) is kept.
constexpr std::int64_t kEdgeIntoPauseMs = 150;

enum class Edge { Start, End };

// A pause [from, to] between speech; either side may be open (none).
struct Pause {
  std::optional<std::int64_t> from, to;
};

// Where an edge goes in a pause: a start shortly before the speech after
// it, an end shortly after the speech before it, or the pause's middle
// when that is nearer.
std::optional<std::int64_t> place_in(const Pause& pause, Edge edge) {
  if (edge == Edge::Start) {
    if (!pause.to) return std::nullopt;
    const auto lead = *pause.to - kEdgeIntoPauseMs;
    return pause.from ? std::max(lead, std::midpoint(*pause.from, *pause.to)) : lead;
  }
  if (!pause.from) return std::nullopt;
  const auto tail = *pause.from + kEdgeIntoPauseMs;
  return pause.to ? std::min(tail, std::midpoint(*pause.from, *pause.to)) : tail;
}

// The gap between the words around t: from the end of the last word that
// ends by t to the start of the first that starts from t on.
Pause gap_around(std::int64_t t, const std::vector<TimeRange>& words) {
  Pause gap;
  for (const auto& w : words) {
    if (w.end_ms <= t) gap.from = std::max(gap.from.value_or(w.end_ms), w.end_ms);
    if (w.start_ms >= t) gap.to = std::min(gap.to.value_or(w.start_ms), w.start_ms);
  }
  return gap;
}

std::int64_t settle_edge(std::int64_t t, Edge edge, const std::vector<SilenceSpan>& silences,
                         const std::vector<TimeRange>& words, std::int64_t window) {
  if (const SilenceSpan* silence = nearest_silence(t, silences, window)) {
    const auto lo = std::min(silence->start_ms, silence->end_ms), hi = std::max(silence->start_ms, silence->end_ms);
    if (lo <= t && t <= hi) return t;
    return place_in({lo, hi}, edge).value_or(t);
  }
  // No silence near: the gap between words beside the one t would cut (on
  // the side of its nearer edge), or the gap t is in when that is near.
  const auto word = std::ranges::find_if(words, [t](const TimeRange& w) { return w.start_ms < t && t < w.end_ms; });
  if (word != words.end()) {
    const auto edge_of_word = t - word->start_ms <= word->end_ms - t ? word->start_ms : word->end_ms;
    return place_in(gap_around(edge_of_word, words), edge).value_or(edge_of_word);
  }
  const auto placed = place_in(gap_around(t, words), edge);
  return placed && std::abs(*placed - t) <= window ? *placed : t;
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

std::vector<TimeRange> settle_edges(const std::vector<TimeRange>& ranges, const std::vector<SilenceSpan>& silences,
                                    const std::vector<TimeRange>& words, std::int64_t window,
                                    std::optional<std::int64_t> media_end_ms) {
  auto out = ranges;
  if (out.empty()) return out;
  auto& first = out.front();
  // A pause before the first word has no start of its own: the lead-in stops at the media's start.
  const auto start = std::max<std::int64_t>(settle_edge(first.start_ms, Edge::Start, silences, words, window),
                                            std::min<std::int64_t>(first.start_ms, 0));
  if (start < first.end_ms) first.start_ms = start;
  auto& last = out.back();
  auto end = settle_edge(last.end_ms, Edge::End, silences, words, window);
  // An end past the media (a recogniser's time past the sound's end) would
  // leave the clip short of its plan, and such a clip never renders whole.
  if (media_end_ms) end = std::min(end, *media_end_ms);
  if (end > last.start_ms) last.end_ms = end;
  return out;
}

}  // namespace pipeline::cuts
