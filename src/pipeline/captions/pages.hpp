#pragma once
// Caption pages: the transcript's words mapped onto a clip's timeline through
// its kept ranges and grouped into pages of up to four words. A page never
// spans a transcript segment, a cut or a pause of more than a second; lone
// punctuation joins the word before it; word edges are pulled off the
// silences around them; each page then runs on to the next one across a
// short gap.
#include <cstdint>
#include <vector>

#include "domain/time_range.hpp"
#include "pipeline/peaks.hpp"
#include "domain/plan_tracks.hpp"
#include "pipeline/transcribe/model.hpp"

namespace pipeline::captions {

std::vector<domain::plan::PlanPage> build_pages(const transcribe::Transcript& transcript,
                                        const std::vector<domain::time_range::TimeRange>& kept,
                                        const std::vector<peaks::SilenceSpan>& silences);

// The pages with a word, clamped to the caption's span; words unchanged.
std::vector<domain::plan::PlanPage> clamp_pages(const domain::plan::PlanCaption& caption);

}  // namespace pipeline::captions
