#pragma once
// The one runner of long tool runs (ffmpeg encodes, extractions, yt-dlp
// downloads): the child goes through the child-process registry so a cancel
// kills it, standard output is read on the calling thread, standard error on
// a reader thread, and a failure keeps the tool's own words.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace commands::ffmpeg_run {

// A kept error line is cut to this many characters, then gets "…".
inline constexpr std::size_t kErrorLineChars = 240;

// What a run keeps of the tool's standard error.
struct StderrCapture {
  std::string last_line;                  // the last non-empty line, whole
  std::optional<std::string> first_error; // the first error-like line, cut

  void push_line(std::string_view line);
  // "first error (last line)", or the cut last line alone.
  std::string error_text() const;
};

// Whether a trimmed stderr line looks like an error.
bool is_error_line(std::string_view line);
// At most kErrorLineChars characters (UTF-8 scalar values), then "…".
std::string truncate_chars(std::string_view line);

// The result of a run whose failure the caller judges itself.
struct ToolRunOutcome {
  bool success = false;
  std::string error_text;
};

using ProgressFn = std::function<void(double)>;

}  // namespace commands::ffmpeg_run
