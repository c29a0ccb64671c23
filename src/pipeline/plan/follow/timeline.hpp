#pragma once
// The speaker timeline as the camera planner reads it: who to show from each
// entry's start until the next entry's start, in ascending start_ms.
#include <vector>

#include "pipeline/active_speaker/records.hpp"

namespace pipeline::plan::follow {

using active_speaker::SpeakerTimelineEntry;
using SpeakerTimeline = std::vector<SpeakerTimelineEntry>;

}  // namespace pipeline::plan::follow
