#pragma once
// Word times put where the speech is. The recogniser's warped times tell
// roughly where a word ends, and a word is taken to start where the one
// before it ended; after a pause that start lies in the silence, as much as
// the pause is long, and the end of the last word before a pause may run on
// into it. Quiet is what is under 5% of the loudest 10 ms around the word or
// within 10 dB of the hiss beneath it. A word whose time ends with 50 ms of
// quiet or more ends after its last 10 ms that is not quiet; its sound is
// the stretch that holds its end, so it starts after the last pause (300 ms
// of quiet) before that, or after the quiet of 50 ms or more its time
// begins with. A word all in quiet still ends where digital silence begins;
// the order of words is kept.
#include <span>
#include <vector>

#include "pipeline/transcribe/model.hpp"

namespace pipeline::transcribe::word_times {

// `samples` are the whole audio at 16 kHz that the times count from.
void fit_to_sound(std::vector<Segment>& segments, std::span<const float> samples);

}  // namespace pipeline::transcribe::word_times
