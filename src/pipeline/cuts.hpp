#pragma once
// Cut snapping: the joins between a clip's kept ranges move into the nearest
// pause of the audio, so a cut never falls in the middle of a word. The clip's
// outer edges never move there, and the stored ranges are never rewritten:
// they are settled once, when the clip is made (`settle_edges`).
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "domain/time_range.hpp"
#include "pipeline/peaks.hpp"

namespace pipeline::cuts {

using domain::time_range::TimeRange;
using pipeline::peaks::SilenceSpan;

inline constexpr std::int64_t kDefaultSnapWindowMs = 300;

// The window read from a setting's text (absent when unset): a signed decimal
// with optional blanks around it; anything unreadable or negative gives 300.
std::int64_t parse_snap_window(std::optional<std::string_view> text);

// The window from BROLVEK_CUT_SNAP_MS, read on every call.
std::int64_t snap_window_ms();

// The kept ranges with each inner join moved to the middle of the nearest
// silence within window ms of it; same length and order as the input.
std::vector<TimeRange> snap_cuts(const std::vector<TimeRange>& ranges, const std::vector<SilenceSpan>& silences,
                                 std::int64_t window);

// A clip's first start and last end moved off the words they would cut,
// into a pause: an edge in a silence stays; else it goes into the nearest
// silence within window ms, or, with none that near, into the gap between
// the words beside it (beside the word it falls in, on the side of that
// word's nearer edge; the gap it is in only when that is within window
// ms). In a pause a start goes 150 ms before the speech after it and an end
// 150 ms after the speech before it, or to the pause's middle when that is
// nearer. An edge that would pass the range's other end stays, and no edge
// leaves the media: a start stays at 0 or later, an end at `media_end_ms`
// (when known) or earlier.
std::vector<TimeRange> settle_edges(const std::vector<TimeRange>& ranges, const std::vector<SilenceSpan>& silences,
                                    const std::vector<TimeRange>& words, std::int64_t window,
                                    std::optional<std::int64_t> media_end_ms = std::nullopt);

}  // namespace pipeline::cuts
