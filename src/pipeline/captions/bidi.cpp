#include "pipeline/captions/bidi.hpp"

#include <algorithm>

#include "error/text.hpp"

namespace pipeline::captions::bidi {

namespace {

bool is_digit(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= 0x0660 && c <= 0x0669) || (c >= 0x06F0 && c <= 0x06F9) ||
         (c >= 0xFF10 && c <= 0xFF19);
}

bool is_right_to_left(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
         (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

}  // namespace

Direction first_strong(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto cp = error::text::decode(text, pos);
    pos += cp.size;
    if (!cp.valid || is_digit(cp.value) || !error::text::is_alphanumeric(cp.value)) continue;
    return is_right_to_left(cp.value) ? Direction::RightToLeft : Direction::LeftToRight;
  }
  return Direction::Neutral;
}

std::vector<std::size_t> visual_order(const std::vector<Direction>& words, Direction line) {
  const Direction base = line == Direction::RightToLeft ? Direction::RightToLeft : Direction::LeftToRight;
  const Direction other = base == Direction::RightToLeft ? Direction::LeftToRight : Direction::RightToLeft;
  // Runs in logical order: a run of the other direction spans from one of its
  // words to the last one before a word of the line's own direction, taking
  // the neutral words between them along; every other word is a run alone.
  std::vector<std::vector<std::size_t>> runs;
  for (std::size_t i = 0; i < words.size();) {
    if (words[i] != other) {
      runs.push_back({i++});
      continue;
    }
    std::size_t last = i;
    for (std::size_t j = i + 1; j < words.size() && words[j] != base; ++j)
      if (words[j] == other) last = j;
    std::vector<std::size_t> run;
    for (std::size_t k = i; k <= last; ++k) run.push_back(k);
    // A run of the other direction reads its own way.
    if (other == Direction::RightToLeft) std::reverse(run.begin(), run.end());
    runs.push_back(std::move(run));
    i = last + 1;
  }
  if (base == Direction::RightToLeft) std::reverse(runs.begin(), runs.end());
  std::vector<std::size_t> order;
  for (const auto& run : runs) order.insert(order.end(), run.begin(), run.end());
  return order;
}

}  // namespace pipeline::captions::bidi
