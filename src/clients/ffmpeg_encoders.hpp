#pragma once
// Choosing the H.264 encoder once per process: ask ffmpeg which encoders and
// filters it has, smoke-test each listed hardware encoder, keep the first that
// works; libx264 is the floor.
//
// A hardware encoder that fails its test is remembered for a week in a small
// file beside the other caches, per ffmpeg build, so a machine without that
// hardware does not pay for the failing tests (seconds) at every start.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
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
// With `memory`, the failed tests kept there are not run again.
EncoderChoice detect_encoders_with(const std::string& ffmpeg_program,
                                   const std::optional<std::filesystem::path>& memory = std::nullopt);

// The failed smoke tests of one ffmpeg build: its identity (path, size and
// change time) and, per encoder name, when the test failed (Unix seconds).
struct ProbeMemory {
  std::string ffmpeg;
  std::map<std::string, std::int64_t> failed;
  bool operator==(const ProbeMemory&) const = default;
};
// How long a failed test stands before it is tried again.
inline constexpr std::int64_t kProbeMemorySecs = 7 * 24 * 3600;
// Where encoder_choice keeps the failed tests: set once at start-up
// ("cache/encoder-probes.json" in the data folder); none, nothing is kept.
void set_probe_memory_path(std::filesystem::path path);
std::optional<std::filesystem::path> probe_memory_path();
// The resolved program's path, size and change time; empty when it cannot be read.
std::string program_identity(const std::string& program);

// Standard output of `program first second`, or none when it cannot start,
// exits non-zero or outlives `timeout_ms`.
std::optional<std::string> ffmpeg_stdout(const std::string& program, std::string_view first, std::string_view second,
                                         int timeout_ms = kDetectTimeoutMs);

std::set<std::string> parse_encoder_list(std::string_view output);
std::set<std::string> parse_filter_list(std::string_view output);
Args encoder_smoke_test_args(EncoderBackend backend);

}  // namespace clients::ffmpeg
