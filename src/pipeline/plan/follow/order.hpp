#pragma once
// Which person each Subject window follows: windows ranked by area (largest
// first, then lower index), persons by talk time (most first, then the one
// seen first, then incoming order), paired rank by rank. Both orders are
// strict and deterministic for any input, NaN areas included.
#include <cstdint>
#include <map>
#include <vector>

#include "pipeline/faces/follow.hpp"
#include "pipeline/plan/follow/timeline.hpp"
#include "domain/plan.hpp"

namespace pipeline::plan::follow {

using TalkTime = std::map<std::uint64_t, std::int64_t>;

// Each entry counts from its start to the next entry's start (the last one to
// `end_ms`), never below 0; a person's entries add up.
TalkTime talk_time(const SpeakerTimeline& timeline, std::int64_t end_ms);

bool subject_window_order(std::size_t a, std::size_t b, const std::vector<domain::plan::NormRect>& frames);
bool person_priority_order(const faces::FollowPath& a, const faces::FollowPath& b, const TalkTime& talk);

}  // namespace pipeline::plan::follow
