#pragma once
// The bookkeeping shared by the incremental analyses (shots, faces, active
// speaker): which source ranges an artifact already covers, what of a request
// is still missing and what the request does with the stored analysis, and
// how sampled work is cut into frame runs and pieces
// for a pool of workers. Pure functions: no input or output, no failure
// (worker_count alone reads the environment and the CPU budget).
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "domain/time_range.hpp"
#include "pipeline/analysis_ranges.hpp"

namespace pipeline::coverage {

using domain::time_range::TimeRange;

// The union of both lists: empty ranges dropped, sorted by start, overlapping
// or touching ranges merged.
std::vector<TimeRange> merge_ranges(const std::vector<TimeRange>& a, const std::vector<TimeRange>& b);

// Interesting spans widened into analysis windows (shared with the job's
// analysis windows).
using analysis_ranges::pad_and_merge_ranges;

// The parts of each requested range that `covered` (sorted by start) does not
// hold, request by request in the order given; pieces of different requests
// are neither sorted nor merged with each other.
std::vector<TimeRange> uncovered_ranges(const std::vector<TimeRange>& requested, const std::vector<TimeRange>& covered);

// What one request of an incremental analysis does with what is stored.
// A whole-video request (an empty one, of a video whose duration is unknown)
// analyses everything and its result replaces the stored one; not knowing
// which ranges that was, it records none. Any other request analyses only
// what the trusted stored coverage lacks, and its result joins the stored
// one. A request with nothing to analyse never replaces a stored analysis,
// trusted or not: only where nothing is stored is the request recorded.
enum class Step : std::uint8_t {
  Analyse,        // analyse `work`, or the whole video
  KeepStored,     // nothing to analyse; leave the stored analysis as it is
  RecordRequest,  // nothing to analyse and nothing stored: write the request, with nothing found
};

struct Request {
  Step step = Step::Analyse;
  bool whole_video = false;
  bool builds_on_stored = false;        // the result joins the trusted stored analysis
  std::vector<TimeRange> kept_covered;  // that analysis' coverage (empty when not built on)
  std::vector<TimeRange> work;          // the parts of the request it lacks (empty for the whole video)
  bool operator==(const Request&) const = default;
};

// `stored`: whether a stored analysis was read; `trusted_covered`: its
// coverage when the stage trusts it (same settings, its tracks' coverage known).
Request plan_request(const std::vector<TimeRange>& requested, std::int64_t duration_ms, bool stored,
                     const std::optional<std::vector<TimeRange>>& trusted_covered);

// The coverage to write once the request's work is done: none for the whole
// video, else the kept coverage with the work added.
std::vector<TimeRange> covered_after(const Request& request);

}  // namespace pipeline::coverage

namespace pipeline::faces {

using domain::time_range::TimeRange;

// A run of consecutive frame numbers at a sampling rate; frame n stands for
// n × 1000 ÷ rate ms.
struct FrameSpan {
  std::uint64_t first_frame = 0;
  std::uint64_t frame_count = 0;
  bool operator==(const FrameSpan&) const = default;
};

// The time of frame n: round(n × 1000 ÷ rate), halves away from zero,
// saturating, NaN as 0.
std::int64_t frame_time_ms(std::uint64_t frame, float rate);

// Workers for `total` ms of requested video: one per `share` ms, capped by
// the CPU budget (and a calibrated count when given), at least 1. A valid
// unsigned number in the environment variable wins outright (0 counts as 1).
std::size_t worker_count(std::int64_t total, std::int64_t share, const char* variable,
                         std::optional<std::uint64_t> calibrated);
// The same with the override text and the budget passed in (none = unset).
std::size_t worker_count_with(std::int64_t total, std::int64_t share, std::optional<std::string_view> override_text,
                              std::size_t budget, std::optional<std::uint64_t> calibrated);

// Each range as the frames whose times fall in [start, end): first frame
// ⌈start × rate ÷ 1000⌉, end frame ⌈end × rate ÷ 1000⌉ (negative times as 0).
// Ranges without a frame give nothing; order kept, nothing merged.
std::vector<FrameSpan> ranges_to_frames(const std::vector<TimeRange>& ranges, float rate);

// Cuts the spans into pieces of at most ⌈total ÷ workers⌉ frames; a piece
// never crosses a span's end, so there may be more pieces than workers.
std::vector<FrameSpan> split_work(const std::vector<FrameSpan>& spans, std::uint64_t workers);

// Each piece's frame count, the work a pool hands out largest first.
std::vector<std::uint64_t> frame_counts(const std::vector<FrameSpan>& pieces);

}  // namespace pipeline::faces
