#pragma once
// Filmstrip thumbnails: JPEG stills 90 pixels high of a video's preview file
// at a regular step over a window, cached per video as "f_<interval>_<index>.jpg"
// (index k stands for k × interval ms). The step is rounded up to the ladder
// 1 s × 2^k (k 0..10), so nearby requests share their stills. A request serves
// what is cached and extracts only what is missing.
//
// Missing stills are made by one ffmpeg run that reads the stretch once and
// decodes only its keyframes (a preview has one every half second); steps
// that held no keyframe though they lie inside the video are then decoded
// frame by frame, in a second run.
//
// A still reaches its cached name only by a rename, after ffmpeg ended well
// and the JPEG is whole; each request writes under names of its own, so two
// requests for the same frames never touch each other's files and a reader
// never sees a half-written still.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "json/record.hpp"

#include "clients/ffmpeg_args.hpp"
#include "error/error.hpp"

namespace pipeline::filmstrip {

inline constexpr std::uint32_t kHeight = 90;
inline constexpr std::int64_t kMaxFrames = 120;
inline constexpr std::int64_t kLargestIntervalMs = 1'024'000;

struct FilmstripFrame {
  std::int64_t t_ms = 0;
  std::string path;
};

struct Filmstrip {
  std::int64_t interval_ms = 0;  // the rounded step actually used
  std::uint32_t height = kHeight;
  std::vector<FilmstripFrame> frames;  // by time; frames that could not be made are left out
};

constexpr auto describe_json(const FilmstripFrame*) {
  using namespace json::record;
  return record<FilmstripFrame>("FilmstripFrame", field("t_ms", &FilmstripFrame::t_ms), field("path", &FilmstripFrame::path));
}
constexpr auto describe_json(const Filmstrip*) {
  using namespace json::record;
  return record<Filmstrip>("Filmstrip", field("interval_ms", &Filmstrip::interval_ms), field("height", &Filmstrip::height),
                           field("frames", &Filmstrip::frames));
}
// Written by hand: a still's path lies under the data folder, whose name need not be UTF-8.
nlohmann::ordered_json to_json(const Filmstrip& strip);

// The smallest ladder step not below the request (below 1001 ms: 1000).
std::int64_t round_interval(std::int64_t interval_ms);

// Internal "filmstrip window inverted: a..b" when end < start; Internal
// "filmstrip request too large: n frames at i ms" past 120 frames (nothing is
// made then); Io when the cache folder cannot be made; Ffmpeg "filmstrip
// aborted: app shutting down" once the application is closing.
error::Result<Filmstrip> generate_filmstrip(const std::filesystem::path& preview, const std::filesystem::path& cache_dir,
                                            std::int64_t interval_ms, std::int64_t start_ms, std::int64_t end_ms);

// One ffmpeg run: whether it exited well, and its log (standard error).
struct FfmpegRun {
  bool ok = false;
  std::string log;
};

// Runs ffmpeg once under the child-process registry. A failed run is logged
// (not while shutting down) and is no error.
error::Result<FfmpegRun> run_filmstrip_ffmpeg(const clients::ffmpeg::Args& args);

}  // namespace pipeline::filmstrip
