#pragma once
// Short tool runs whose whole output the caller reads at once (ffprobe, the
// encoder and filter listings, one-frame test encodes). They still go through
// the child-process registry, so a cancel reaches them, and a time limit ends
// a tool that hangs.
#include <string>
#include <string_view>
#include <vector>

#include "config/process.hpp"
#include "error/error.hpp"

namespace clients::ffmpeg {

struct CapturedRun {
  config::process::ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;  // killed at the time limit
  bool success() const { return !timed_out && status.success(); }
};

// What a run that a cancel killed answers.
inline const error::AppError kInterrupted = error::internal("aborted: interrupted");

// Starts `program args`, reads both outputs to their end and waits at most
// `timeout_ms`; past that the tool's group is killed. Io error when it cannot
// start, kInterrupted when a cancel killed it.
error::Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                        int timeout_ms);
// The same for a prepared command (its environment kept); both outputs are piped.
error::Result<CapturedRun> run_captured(config::process::Command command, int timeout_ms);

// `text` without blanks (space, tab, CR, LF, FF, VT) at either end.
std::string_view trim_blanks(std::string_view text);
// Bytes as text, every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Length of the valid UTF-8 sequence at the start of `bytes`; 0 when invalid.
std::size_t utf8_sequence_length(std::string_view bytes);

}  // namespace clients::ffmpeg
