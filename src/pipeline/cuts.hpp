#pragma once
// Cut snapping: the joins between a clip's kept ranges move into the nearest
// pause of the audio, so a cut never falls in the middle of a word. The clip's
// outer edges never move, and the stored ranges are never rewritten.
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

}  // namespace pipeline::cuts
