/*
 * Walks UTF-8 text one decoded code point at a time, so that multi-byte spaces and letters are
 * recognised whole. An invalid sequence counts as neither space nor letter nor digit and stays in
 * the piece around it.
 */
#include "pipeline/transcribe/text.hpp"

#include "error/text.hpp"

namespace pipeline::transcribe::text {

bool starts_with_space(std::string_view s) {
  if (s.empty()) return false;
  const auto cp = error::text::decode(s, 0);
  return cp.valid && error::text::is_space(cp.value);
}

std::vector<std::string_view> split_on_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  // npos means that no piece is open. The pieces are views into s, whose characters must outlive
  // them.
  std::size_t start = std::string_view::npos;
  for (std::size_t at = 0; at < s.size();) {
    const auto cp = error::text::decode(s, at);
    const bool space = cp.valid && error::text::is_space(cp.value);
    if (space && start != std::string_view::npos) {
      pieces.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
    at += cp.size;
  }
  if (start != std::string_view::npos) pieces.push_back(s.substr(start));
  return pieces;
}

bool has_letter_or_digit(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    const auto cp = error::text::decode(s, at);
    if (cp.valid && error::text::is_alphanumeric(cp.value)) return true;
    at += cp.size;
  }
  return false;
}

}  // namespace pipeline::transcribe::text
