#pragma once
// Shot detection: the scene cuts of a video's working proxy, found by
// ffmpeg's scene score at 144 lines and kept in the video's "shots.json"
// with the source ranges already analysed. A request analyses only what the
// stored coverage lacks (as long as the threshold is unchanged) and rewrites
// the file once, after every run succeeded; a failed or cancelled request
// leaves the stored file as it was. A stored file that no longer parses is
// reported with its path and analysed again from nothing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "domain/time_range.hpp"
#include "error/error.hpp"
#include "json/record.hpp"

namespace pipeline::shots {

using domain::time_range::TimeRange;
using ProgressFn = std::function<void(double)>;

// The content of "shots.json".
struct ShotAnalysis {
  std::string video_id;
  float threshold = 0;
  std::vector<std::int64_t> cuts;   // ms of source time, ascending, unique
  std::vector<TimeRange> covered;   // sorted, disjoint, touching ranges merged
  bool operator==(const ShotAnalysis&) const = default;
};

constexpr auto describe_json(const ShotAnalysis*) {
  using namespace json::record;
  return record<ShotAnalysis>("ShotAnalysis", field("video_id", &ShotAnalysis::video_id),
                              field("threshold", &ShotAnalysis::threshold),
                              field("cuts", &ShotAnalysis::cuts).or_default(),
                              field("covered", &ShotAnalysis::covered).or_default());
}

struct ShotParams {
  std::int64_t min_spacing_ms = 500;  // between kept cuts, and from a run's edges
  float threshold = 0.3f;             // scene score above which a frame starts a shot
  std::uint32_t height = 144;         // picture height the scores are computed at
  std::int64_t input_offset_ms = 0;   // where the video's timeline begins in the file read
};

// BROLVEK_SHOTS_THRESHOLD when it is a finite number (clamped to 0.05..0.9), else 0.3.
ShotParams shot_params();
// The same with the variable's value passed in (none = unset).
ShotParams shot_params_from(std::optional<std::string_view> threshold_text);

// The run's pts times (ms, relative to the run) as cuts of the run
// [lower, upper): shifted, kept strictly inside, sorted, unique, then spaced
// by `min_spacing_ms` from the lower bound and each other, and (with an upper
// bound) from the upper bound.
std::vector<std::int64_t> run_cuts(std::vector<std::int64_t> relative, std::int64_t lower,
                                   std::optional<std::int64_t> upper, std::int64_t min_spacing_ms);

// Scene cuts over the ranges (empty: the whole video), one ffmpeg run per
// non-empty range, the runs at once; ascending and unique.
error::Result<std::vector<std::int64_t>> detect_scene_cuts(const std::filesystem::path& video,
                                                           const std::vector<TimeRange>& ranges,
                                                           const ShotParams& params, const ProgressFn& progress);

// The stored analysis: none when the file does not exist; Io when it cannot
// be read; Json (naming the file) when it does not decode.
error::Result<std::optional<ShotAnalysis>> read_shots(std::string_view video_id);
error::Result<void> write_shots(std::string_view video_id, float threshold, const std::vector<std::int64_t>& cuts,
                                const std::vector<TimeRange>& covered);

// True when it wrote "shots.json", false when the stored analysis already
// covered the request. What it keeps of the stored analysis follows
// `coverage::plan_request`: a whole-video run's cuts replace it.
error::Result<bool> ensure_shots(std::string_view video_id, const std::filesystem::path& video,
                                 const std::vector<TimeRange>& requested, const ProgressFn& progress,
                                 std::int64_t input_offset_ms = 0);

// The shots stage of a job: its analysis windows, or the whole video.
// `input_offset_ms`: where the video's timeline begins in the file read (the
// source's stretch read before its proxy is made); 0 for the proxy.
error::Result<bool> ensure_job_shots(db::Db& db, std::string_view video_id, std::string_view job_id,
                                     const std::filesystem::path& proxy, const ProgressFn& progress,
                                     std::int64_t input_offset_ms = 0);

}  // namespace pipeline::shots
