#pragma once
// Choosing the H.264 encoder once per process: ask ffmpeg which encoders and
// filters it has, smoke-test each listed hardware encoder, keep the first that
// works; libx264 is the floor.
#include <set>
#include <string>
#include <string_view>

#include "clients/ffmpeg_args.hpp"

namespace clients::ffmpeg {

struct EncoderChoice {
  EncoderBackend backend = EncoderBackend::Software;
  bool gpu_scale = false;  // a hardware backend whose GPU scale filter ffmpeg lists
  bool tonemap = false;    // ffmpeg lists both "zscale" and "tonemap"
  bool operator==(const EncoderChoice&) const = default;
};

// A listing or a one-frame test encode that takes longer than this counts as failed.
inline constexpr int kDetectTimeoutMs = 20'000;

// The process-wide choice; the first call detects, later calls copy. A
// detection that a cancel cut short is not kept: the next call detects again.
EncoderChoice encoder_choice();
// Detection with the ffmpeg found at the tool path.
EncoderChoice detect_encoders();
// Detection with a given ffmpeg program; never fails, degrades to Software.
EncoderChoice detect_encoders_with(const std::string& ffmpeg_program);

// Standard output of `program first second`, or none when it cannot start,
// exits non-zero or outlives `timeout_ms`.
std::optional<std::string> ffmpeg_stdout(const std::string& program, std::string_view first, std::string_view second,
                                         int timeout_ms = kDetectTimeoutMs);

std::set<std::string> parse_encoder_list(std::string_view output);
std::set<std::string> parse_filter_list(std::string_view output);
Args encoder_smoke_test_args(EncoderBackend backend);

}  // namespace clients::ffmpeg
