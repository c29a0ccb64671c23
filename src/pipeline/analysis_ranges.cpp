/*
 * Turns the spans of a job's clips, or of its detected candidates while it has no clips, into
 * padded and merged windows, and takes a median level over chosen stretches. analysis_windows
 * gathers the raw spans and hands them to pad_and_merge_ranges; job_ranges puts the whole video in
 * place of missing windows. median_speech_level loads the stored peaks and leaves the arithmetic
 * to median_level. No state is kept between calls.
 */
#include "pipeline/analysis_ranges.hpp"

#include <algorithm>
#include <limits>

#include "config/artifacts.hpp"
#include "error/try.hpp"
#include "pipeline/detect.hpp"
#include "pipeline/peaks.hpp"
#include "store/clip.hpp"

namespace pipeline::analysis_ranges {

namespace {

using Limits = std::numeric_limits<std::int64_t>;

// Tests the room left before adding, since signed overflow is undefined. A sum out of range sticks
// to the nearest limit, so a huge end stays huge instead of turning negative.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > Limits::max() - b) return Limits::max();
  if (b < 0 && a < Limits::min() - b) return Limits::min();
  return a + b;
}

}  // namespace

std::vector<TimeRange> pad_and_merge_ranges(const std::vector<TimeRange>& ranges, std::int64_t pad_ms,
                                            std::int64_t gap_ms, std::int64_t bound_ms) {
  std::vector<TimeRange> padded;
  for (const auto& r : ranges) {
    // With a pad of 1000, {500, 3000} becomes {0, 4000}.
    TimeRange p{std::max<std::int64_t>(saturating_add(r.start_ms, -pad_ms), 0), saturating_add(r.end_ms, pad_ms)};
    if (bound_ms > 0) p.end_ms = std::min(p.end_ms, bound_ms);
    // A range wholly past the bound ends up reversed and goes here: with a bound of 10000, {12000,
    // 13000} becomes {11000, 10000}.
    if (p.end_ms > p.start_ms) padded.push_back(p);
  }
  std::stable_sort(padded.begin(), padded.end(),
                   [](const TimeRange& a, const TimeRange& b) { return a.start_ms < b.start_ms; });
  std::vector<TimeRange> merged;
  for (const auto& p : padded) {
    // The sort by start means that only the last merged range can reach the next one. With a gap
    // of 500, {0, 4000} and {4500, 6000} become {0, 6000}, while a start of 4501 opens a new
    // range. The max keeps the longer end when the next range lies inside the last.
    if (!merged.empty() && p.start_ms <= saturating_add(merged.back().end_ms, gap_ms))
      merged.back().end_ms = std::max(merged.back().end_ms, p.end_ms);
    else
      merged.push_back(p);
  }
  return merged;
}

error::Result<std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>>> candidate_ranges(
    std::string_view video_id, std::string_view job_id) {
  BROLVEK_TRY(candidates, detect::read_candidates(video_id, job_id));
  if (!*candidates) return std::nullopt;
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  for (const auto& candidate : **candidates) spans.emplace_back(candidate.start_ms, candidate.end_ms);
  return spans;
}

error::Result<std::optional<std::vector<TimeRange>>> analysis_windows(db::Db& db, std::string_view video_id,
                                                                      std::string_view job_id,
                                                                      std::int64_t duration_ms) {
  BROLVEK_TRY(clips, store::clip::list_for_job(db, job_id));
  std::vector<TimeRange> raw;
  if (!clips->empty()) {
    for (const auto& clip : *clips) raw.push_back({clip.start_ms, clip.end_ms});
  } else {
    BROLVEK_TRY(spans, candidate_ranges(video_id, job_id));
    // No file gives none, which job_ranges turns into the whole video. A file without candidates
    // gives an empty list, and the job then has no ranges at all.
    if (!*spans) return std::nullopt;
    for (auto [start, end] : **spans) raw.push_back({start, end});
  }
  return pad_and_merge_ranges(raw, 1000, 500, duration_ms);
}

std::optional<double> median_level(const std::vector<float>& levels, std::uint32_t hop_ms,
                                   const std::vector<TimeRange>& ranges) {
  // A hop of 0 would divide by zero below.
  const std::int64_t hop = hop_ms == 0 ? 1 : hop_ms;
  const auto count = static_cast<std::int64_t>(levels.size());
  std::vector<float> picked;
  for (const auto& r : ranges) {
    // The start rounds down and the end rounds up, so partly touched frames count: with a hop of
    // 20, {30, 50} takes frames 1 and 2. Negative times need their own branch because integer
    // division rounds toward zero.
    std::int64_t first = r.start_ms >= 0 ? r.start_ms / hop : -((-r.start_ms + hop - 1) / hop);
    std::int64_t last = r.end_ms >= 0 ? (r.end_ms / hop) + (r.end_ms % hop != 0) : -((-r.end_ms) / hop);
    first = std::max<std::int64_t>(first, 0);
    last = std::min(last, count);
    for (std::int64_t i = first; i < last; ++i) picked.push_back(levels[static_cast<std::size_t>(i)]);
  }
  if (picked.empty()) return std::nullopt;
  std::sort(picked.begin(), picked.end());
  return static_cast<double>(picked[picked.size() / 2]);
}

std::optional<double> median_speech_level(std::string_view video_id, const std::vector<TimeRange>& ranges) {
  auto path = config::artifacts::video_artifact_path(video_id, config::artifacts::ArtifactKind::Peaks);
  if (path.empty()) return std::nullopt;
  auto data = peaks::read_peaks(path);
  if (!data) return std::nullopt;
  return median_level(data->levels, data->hop_ms, ranges);
}

error::Result<std::vector<TimeRange>> job_ranges(db::Db& db, std::string_view video_id, std::string_view job_id,
                                                 std::int64_t duration_ms) {
  BROLVEK_TRY(windows, analysis_windows(db, video_id, job_id, duration_ms));
  std::vector<TimeRange> ranges;
  if (*windows)
    ranges = std::move(**windows);
  else if (duration_ms >= 1)
    ranges.push_back({0, duration_ms});
  return ranges;
}

}  // namespace pipeline::analysis_ranges
