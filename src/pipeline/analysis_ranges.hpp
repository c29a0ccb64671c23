#pragma once
// Where the per-frame analyses of a job look (the spans of its clips, or of
// the detected candidates before clips exist, widened and merged), and the
// median voice level of chosen stretches for the music gain.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "domain/time_range.hpp"
#include "error/error.hpp"

namespace pipeline::analysis_ranges {

using domain::time_range::TimeRange;

// Each range widened by `pad_ms` on both sides (start not below 0, end not
// past `bound_ms` when that is above 0), empty ones dropped, sorted by start
// (stable) and merged when one starts at most `gap_ms` after the previous end.
std::vector<TimeRange> pad_and_merge_ranges(const std::vector<TimeRange>& ranges, std::int64_t pad_ms,
                                            std::int64_t gap_ms, std::int64_t bound_ms);

// The job's clip spans, else its candidates' spans, padded by 1 s and merged
// across gaps up to 0.5 s; none when the job has neither clips nor candidates.
error::Result<std::optional<std::vector<TimeRange>>> analysis_windows(db::Db& db, std::string_view video_id,
                                                                      std::string_view job_id,
                                                                      std::int64_t duration_ms);

// The ranges a job's analysis stage works on: its windows, or the whole video when it has none
// (nothing when the duration is unknown).
error::Result<std::vector<TimeRange>> job_ranges(db::Db& db, std::string_view video_id, std::string_view job_id,
                                                 std::int64_t duration_ms);

// (start_ms, end_ms) of every candidate in the job's "candidates.json"
// (`detect::read_candidates`), in file order; none when the file does not exist.
error::Result<std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>>> candidate_ranges(
    std::string_view video_id, std::string_view job_id);

// The median of the levels of every frame that the ranges touch (the upper
// middle for an even count); none when no frame is touched.
std::optional<double> median_level(const std::vector<float>& levels, std::uint32_t hop_ms,
                                   const std::vector<TimeRange>& ranges);

// The median voice level of the video in the ranges, from its "peaks.bin";
// none when the artifact is missing or unreadable.
std::optional<double> median_speech_level(std::string_view video_id, const std::vector<TimeRange>& ranges);

}  // namespace pipeline::analysis_ranges
