#pragma once
// Cuts recognised segments at their sentence ends, one segment per sentence.
// A word ends a sentence when it is not the segment's last and ends in "!"
// or "?", or in "." before a word that begins with an upper-case letter. The
// cuts in the segment's text are found by counting its non-space
// characters against the words'; the pieces take their times from the words.
// In English a full stop that ends a common abbreviation (Mr., Mrs., Ms.,
// Dr., St., Jr., Sr., vs., e.g., i.e.) or a single capital initial ends no
// sentence: "And Mr. John Dashwood" stays one.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pipeline/transcribe/model.hpp"

namespace pipeline::transcribe::sentences {

Transcript split_sentences(Transcript transcript);
// `language` is the transcript's ("english" brings in the abbreviations).
std::vector<Segment> split_segment(const Segment& segment, std::string_view language);
// The index of the next word from `from` on that ends a sentence.
std::optional<std::size_t> next_sentence_end(std::span<const WordTimestamp> words, std::size_t from,
                                             std::string_view language);

}  // namespace pipeline::transcribe::sentences
