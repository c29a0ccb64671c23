#pragma once
// What a made media file must show before it takes its final name, and again
// before a later run counts on a file it finds: it probes with a picture, it
// lasts as long as planned, and the seconds asked for decode. A tool can exit
// 0 when only the end of its output failed to reach the disk (a full disk
// while the index is written), leaving a file that is there but unplayable.
#include <cstddef>
#include <filesystem>
#include <limits>

#include "clients/ffmpeg_probe.hpp"
#include "error/error.hpp"

namespace pipeline::media_check {

namespace fs = std::filesystem;

// The length a file must have: at least `expected_s - shorter_s` and at most
// `expected_s + longer_s`. Anything passes when `expected_s` is not above 0.
struct Length {
  double expected_s = 0;
  double shorter_s = 0;
  double longer_s = std::numeric_limits<double>::infinity();
  bool admits(double actual_s) const;
};

// The file's probe (its first picture stream); fails as the probe does.
error::Result<clients::ffmpeg::ProbeInfo> probe(const fs::path& file);

// Decodes the first, middle and last second of a file of that length,
// stopping at the first damaged packet or frame: an Ffmpeg error then.
error::Result<void> decodes(const fs::path& file, double duration_s);

// Decodes the file's last second (the whole file when shorter), without
// needing its length first; fails as `decodes` does.
error::Result<void> decodes_last_second(const fs::path& file);

// The sound's share of a render's length: AAC ends on a whole frame of 1024
// samples (23.2 ms at 44.1 kHz), with a little room for rounding.
inline constexpr double kAudioFrameSecs = 0.025;

// The bounds of a rendered clip: its planned length, within one frame and one
// audio frame, however many pieces it is cut from (they are cut on the clip's
// own clock).
Length render_length(double planned_s, double frame_rate);

// A rendered clip: probes, lasts its planned length and decodes its last
// second. Any failure but an interruption is a Render error naming the file.
error::Result<void> check_render(const fs::path& file, const Length& length);

}  // namespace pipeline::media_check
