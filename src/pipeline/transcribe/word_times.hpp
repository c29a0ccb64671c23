#pragma once
// Word start times put where the speech is. The recogniser's warped times
// tell well where a word ends, and a word is taken to start where the one
// before it ended; after a pause that start lies in the silence, as much as
// the pause is long. A word whose time begins with silence (a stretch of at
// least 50 ms quieter than 5% of the loudest 10 ms around it) starts instead
// at its first 10 ms that is not quiet. Ends and the order of words are kept.
#include <span>
#include <vector>

#include "pipeline/transcribe/model.hpp"

namespace pipeline::transcribe::word_times {

// `samples` are the whole audio at 16 kHz that the times count from.
void start_after_silence(std::vector<Segment>& segments, std::span<const float> samples);

}  // namespace pipeline::transcribe::word_times
