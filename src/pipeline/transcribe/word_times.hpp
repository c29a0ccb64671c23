#pragma once
// Word times put where the speech is. The recogniser's warped times tell
// roughly where a word ends, and a word is taken to start where the one
// before it ended; after a pause that start lies in the silence, as much as
// the pause is long, and the end of the last word before a pause runs on
// into it. A word whose time begins with silence (a stretch of at least
// 50 ms quieter than 5% of the loudest 10 ms around it) starts instead at its
// first 10 ms that is not quiet; one whose time ends with such a silence
// ends after its last 10 ms that is not quiet. The order of words is kept.
#include <span>
#include <vector>

#include "pipeline/transcribe/model.hpp"

namespace pipeline::transcribe::word_times {

// `samples` are the whole audio at 16 kHz that the times count from.
void fit_to_sound(std::vector<Segment>& segments, std::span<const float> samples);

}  // namespace pipeline::transcribe::word_times
