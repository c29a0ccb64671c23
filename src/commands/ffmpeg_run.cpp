/*
 * Reduces a tool's standard error to one short message: lines go one at a time into push_line, and
 * error_text then joins the first error-like line with the last one.
 */
#include "commands/ffmpeg_run.hpp"

#include <array>

namespace commands::ffmpeg_run {

bool is_error_line(std::string_view line) {
  if (line.starts_with("ERROR:")) return true;
  static constexpr std::array<std::string_view, 7> markers = {
      "[Eval @", "Invalid data found", "No such file or directory", "Unable to find a suitable output format",
      "Error opening", "Error initializing", "Cannot load"};
  for (auto marker : markers)
    if (line.find(marker) != std::string_view::npos) return true;
  return false;
}

std::string truncate_chars(std::string_view line) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Count lead bytes only, so the cut never splits a character.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    // The cut comes only when a 241st character starts, so a line of exactly 240 is returned
    // whole.
    if (chars == kErrorLineChars) return std::string(line.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(line);
}

void StderrCapture::push_line(std::string_view line) {
  if (!first_error && is_error_line(line)) first_error = truncate_chars(line);
  last_line = std::string(line);
}

std::string StderrCapture::error_text() const {
  std::string last = truncate_chars(last_line);
  // Both sides are cut by the same rule, so a single long error line is not printed twice.
  if (first_error && *first_error != last) return *first_error + " (" + last + ")";
  return last;
}

}  // namespace commands::ffmpeg_run
