/*
 * Splits a segment in three steps: next_sentence_end finds the words that end sentences,
 * non_space_count turns their indices into running character counts, and cut_offsets finds those
 * counts in the segment's text. White space is left out of the count, so spacing that differs
 * between text and words does not move a cut. When no end is found or a count cannot be reached,
 * the segment comes back whole.
 */
#include "pipeline/transcribe/sentences.hpp"

#include <algorithm>

#include "error/text.hpp"
#include "store/text.hpp"

namespace pipeline::transcribe::sentences {

namespace {

// The last code point of a non-empty UTF-8 text.
char32_t last_char(std::string_view s) {
  // On an empty text size() - 1 would wrap, so next_sentence_end skips empty words first. The loop
  // steps back over continuation bytes (10xxxxxx): for C3 A9 it goes from index 1 to 0.
  std::size_t at = s.size() - 1;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return error::text::decode(s, at).value;
}

// Only the very first character counts, so a word that opens with a quotation mark or a bracket
// does not begin upper-case.
bool begins_upper(std::string_view s) {
  if (s.empty()) return false;
  const auto cp = error::text::decode(s, 0);
  if (cp.value >= 'A' && cp.value <= 'Z') return true;
  return cp.valid && cp.value >= 0xC0 && error::text::is_upper(cp.value);
}

// English abbreviations that end in a full stop without ending a sentence:
// titles, "vs.", "e.g.", "i.e." and a single capital initial ("J.").
bool is_english_abbreviation(std::string_view word) {
  static constexpr std::string_view kAbbreviations[] = {"mr.", "mrs.", "ms.", "dr.", "st.", "jr.", "sr.",
                                                        "vs.", "e.g.", "i.e."};
  // Tested before lower-casing, since only a capital makes an initial: "J." matches, "j." does
  // not.
  if (word.size() == 2 && word[0] >= 'A' && word[0] <= 'Z' && word[1] == '.') return true;
  const auto lower = store::text::lower(word);
  return std::ranges::find(kAbbreviations, std::string_view(lower)) != std::end(kAbbreviations);
}

// Must skip the same characters as cut_offsets, with invalid bytes counted as non-space in both,
// or the targets would point at the wrong place in the text.
std::size_t non_space_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < s.size();) {
    const auto cp = error::text::decode(s, at);
    if (!(cp.valid && error::text::is_space(cp.value))) ++n;
    at += cp.size;
  }
  return n;
}

// Byte offsets in `text` just after the character where the running count
// of non-space characters reaches each target; none when the text runs out.
std::optional<std::vector<std::size_t>> cut_offsets(std::string_view text, const std::vector<std::size_t>& targets) {
  std::vector<std::size_t> cuts;
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size() && cuts.size() < targets.size();) {
    const auto cp = error::text::decode(text, at);
    at += cp.size;
    if (cp.valid && error::text::is_space(cp.value)) continue;
    ++count;
    while (cuts.size() < targets.size() && count == targets[cuts.size()]) cuts.push_back(at);
  }
  if (cuts.size() < targets.size()) return std::nullopt;
  return cuts;
}

}  // namespace

std::optional<std::size_t> next_sentence_end(std::span<const WordTimestamp> words, std::size_t from,
                                             std::string_view language) {
  const bool english = language == "english";
  // Stopping before the last word leaves at least one word after each end, which split_segment
  // needs for its final piece.
  for (std::size_t i = from; i + 1 < words.size(); ++i) {
    const auto word = store::text::trim(words[i].word);
    if (word.empty()) continue;
    const char32_t last = last_char(word);
    if (last == '!' || last == '?') return i;
    if (last != '.' || (english && is_english_abbreviation(word))) continue;
    if (begins_upper(store::text::trim(words[i + 1].word))) return i;
  }
  return std::nullopt;
}

std::vector<Segment> split_segment(const Segment& segment, std::string_view language) {
  std::vector<std::size_t> ends;
  for (auto end = next_sentence_end(segment.words, 0, language); end;
       end = next_sentence_end(segment.words, *end + 1, language))
    ends.push_back(*end);
  if (ends.empty() || segment.text.empty()) return {segment};
  std::vector<std::size_t> targets;
  std::size_t running = 0, next_word = 0;
  // next_word and running carry over from end to end, so the targets are cumulative: "Hi.", "
  // Yes.", " No" end sentences at words 0 and 1 and give 3 and 7, which cut "Hi. Yes. No" at bytes
  // 3 and 8.
  for (auto end : ends) {
    for (; next_word <= end; ++next_word) running += non_space_count(segment.words[next_word].word);
    targets.push_back(running);
  }
  auto cuts = cut_offsets(segment.text, targets);
  if (!cuts) return {segment};

  std::vector<Segment> pieces;
  std::size_t first_word = 0, text_from = 0;
  // One round more than there are ends: the last piece takes the remaining words and all the
  // remaining text.
  for (std::size_t j = 0; j <= ends.size(); ++j) {
    const bool last_piece = j == ends.size();
    const std::size_t last_word = last_piece ? segment.words.size() - 1 : ends[j];
    const std::size_t text_to = last_piece ? segment.text.size() : (*cuts)[j];
    Segment piece;
    piece.words.assign(segment.words.begin() + static_cast<std::ptrdiff_t>(first_word),
                       segment.words.begin() + static_cast<std::ptrdiff_t>(last_word) + 1);
    piece.text = std::string(store::text::trim(std::string_view(segment.text).substr(text_from, text_to - text_from)));
    // The outer edges keep the segment's own times; only the inner ones come from words.
    piece.start_ms = j == 0 ? segment.start_ms : piece.words.front().start_ms;
    piece.end_ms = last_piece ? segment.end_ms : piece.words.back().end_ms;
    pieces.push_back(std::move(piece));
    first_word = last_word + 1;
    text_from = text_to;
  }
  return pieces;
}

Transcript split_sentences(Transcript transcript) {
  Transcript out;
  const std::string language = transcript.language;
  out.language = std::move(transcript.language);
  out.model = std::move(transcript.model);
  out.notice = std::move(transcript.notice);
  for (const auto& segment : transcript.segments)
    for (auto& piece : split_segment(segment, language)) out.segments.push_back(std::move(piece));
  return out;
}

}  // namespace pipeline::transcribe::sentences
