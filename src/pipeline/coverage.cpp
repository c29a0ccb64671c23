/*
 * Subtracts what is already covered from what is requested, merges finished work back into the
 * coverage, and cuts time ranges into frame runs and worker-sized pieces. Ranges are half-open and
 * in milliseconds. Both ends are rounded up to a frame number in the same way, so two touching
 * ranges neither share a frame nor lose one between them.
 */
#include "pipeline/coverage.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "config/parallel.hpp"

namespace pipeline::coverage {

namespace {

void sort_by_start(std::vector<TimeRange>& ranges) {
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const TimeRange& a, const TimeRange& b) { return a.start_ms < b.start_ms; });
}

}  // namespace

std::vector<TimeRange> merge_ranges(const std::vector<TimeRange>& a, const std::vector<TimeRange>& b) {
  std::vector<TimeRange> all;
  for (const auto* list : {&a, &b})
    for (const auto& r : *list)
      if (r.end_ms > r.start_ms) all.push_back(r);
  sort_by_start(all);
  std::vector<TimeRange> merged;
  for (const auto& r : all) {
    // Touching ranges join too: [0,100) and [100,200) become [0,200). The maximum matters when a
    // range lies inside the previous one, whose later end must survive.
    if (!merged.empty() && r.start_ms <= merged.back().end_ms)
      merged.back().end_ms = std::max(merged.back().end_ms, r.end_ms);
    else
      merged.push_back(r);
  }
  return merged;
}

std::vector<TimeRange> uncovered_ranges(const std::vector<TimeRange>& requested,
                                        const std::vector<TimeRange>& covered) {
  std::vector<TimeRange> out;
  for (const auto& request : requested) {
    if (request.end_ms <= request.start_ms) continue;
    // The cursor marks the first moment not yet accounted for. Request [0,1000) against coverage
    // [200,400) and [600,1200) yields [0,200) and [400,600), and the cursor ends at 1200, leaving
    // no tail.
    std::int64_t cursor = request.start_ms;
    for (const auto& c : covered) {
      // Skipping coverage that ends at or before the cursor also keeps the cursor from moving
      // backwards when covered ranges overlap.
      if (c.end_ms <= cursor) continue;
      // Stopping here is right only because `covered` is sorted by start; with unsorted input,
      // covered parts would be reported as missing.
      if (c.start_ms >= request.end_ms) break;
      if (c.start_ms > cursor) out.push_back({cursor, c.start_ms});
      cursor = c.end_ms;
      if (cursor >= request.end_ms) break;
    }
    if (cursor < request.end_ms) out.push_back({cursor, request.end_ms});
  }
  return out;
}

Request plan_request(const std::vector<TimeRange>& requested, std::int64_t duration_ms, bool stored,
                     const std::optional<std::vector<TimeRange>>& trusted_covered) {
  Request request;
  // An empty request for a video of known length does not count as the whole video; it ends up
  // with no work and takes the step chosen below.
  if (requested.empty() && duration_ms < 1) {
    request.whole_video = true;
    return request;
  }
  if (trusted_covered) {
    request.builds_on_stored = true;
    request.kept_covered = *trusted_covered;
  }
  // Without trusted coverage kept_covered is empty, so the full request becomes work.
  request.work = uncovered_ranges(requested, request.kept_covered);
  if (request.work.empty()) request.step = stored ? Step::KeepStored : Step::RecordRequest;
  return request;
}

std::vector<TimeRange> covered_after(const Request& request) {
  if (request.whole_video) return {};
  return merge_ranges(request.kept_covered, request.work);
}

}  // namespace pipeline::coverage

namespace pipeline::faces {

namespace {

// A double as an unsigned frame number: below 0 (or NaN) gives 0, beyond the
// range the largest value.
std::uint64_t saturate_u64(double v) {
  // Written as a negation because every comparison with NaN is false, so NaN lands here as well.
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::int64_t saturate_i64(double v) {
  if (std::isnan(v)) return 0;
  // The largest 64-bit integer has no exact double, so the test is against 2^63 itself; converting
  // a value from there on would be undefined.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// The first frame at or after the given time. At 5 frames per second, 250 ms is 1.25 frames and
// gives frame 2, at 400 ms.
std::uint64_t frame_at(std::int64_t ms, float rate) {
  return saturate_u64(std::ceil(static_cast<double>(std::max<std::int64_t>(ms, 0)) * static_cast<double>(rate) / 1000.0));
}

}  // namespace

std::int64_t frame_time_ms(std::uint64_t frame, float rate) {
  return saturate_i64(std::round(static_cast<double>(frame) * 1000.0 / static_cast<double>(rate)));
}

std::size_t worker_count_with(std::int64_t total, std::int64_t share, std::optional<std::string_view> override_text,
                              std::size_t budget, std::optional<std::uint64_t> calibrated) {
  if (override_text) {
    // A valid override ignores the budget, the calibration and the total; text that does not parse
    // falls through to the computed count.
    if (auto forced = config::parallel::parse_count(*override_text)) return std::max<std::size_t>(*forced, 1);
  }
  if (total <= 0) return 1;
  std::uint64_t cap = std::max<std::size_t>(budget, 1);
  if (calibrated) cap = std::min<std::uint64_t>(cap, std::max<std::uint64_t>(*calibrated, 1));
  // Also keeps a zero or negative share out of the division below.
  if (share < 2) share = 1;
  // Whole shares only: 90000 ms at 20000 per worker asks for 4, and a calibrated count of 3 under
  // a budget of 8 lowers that to 3.
  const auto wanted = std::max<std::uint64_t>(static_cast<std::uint64_t>(total / share), 1);
  return static_cast<std::size_t>(std::max<std::uint64_t>(std::min(wanted, cap), 1));
}

std::size_t worker_count(std::int64_t total, std::int64_t share, const char* variable,
                         std::optional<std::uint64_t> calibrated) {
  const char* value = std::getenv(variable);
  return worker_count_with(total, share, value ? std::optional<std::string_view>(value) : std::nullopt,
                           config::parallel::cpu_budget_threads(), calibrated);
}

std::vector<FrameSpan> ranges_to_frames(const std::vector<TimeRange>& ranges, float rate) {
  std::vector<FrameSpan> spans;
  for (const auto& r : ranges) {
    const auto first = frame_at(r.start_ms, rate);
    const auto end = frame_at(r.end_ms, rate);
    // The comparison also keeps the unsigned subtraction from wrapping on a reversed range. At 5
    // frames per second, [250,1000) gives first frame 2 and a count of 3.
    if (end > first) spans.push_back({first, end - first});
  }
  return spans;
}

std::vector<FrameSpan> split_work(const std::vector<FrameSpan>& spans, std::uint64_t workers) {
  workers = std::max<std::uint64_t>(workers, 1);
  std::uint64_t total = 0;
  for (const auto& s : spans) total += s.frame_count;
  // Without this return the chunk would be 0; past it the chunk is at least 1, so the inner loop
  // advances.
  if (total == 0) return {};
  // Spans of 10 and 5 frames for 4 workers give a chunk of 4 and the pieces 4, 4, 2, 4 and 1.
  const std::uint64_t chunk = (total + workers - 1) / workers;
  std::vector<FrameSpan> pieces;
  for (const auto& s : spans) {
    for (std::uint64_t done = 0; done < s.frame_count; done += chunk)
      pieces.push_back({s.first_frame + done, std::min(chunk, s.frame_count - done)});
  }
  return pieces;
}

// Counts keep the order of the pieces, so an index into one list is valid in the other.
std::vector<std::uint64_t> frame_counts(const std::vector<FrameSpan>& pieces) {
  std::vector<std::uint64_t> counts;
  counts.reserve(pieces.size());
  for (const auto& p : pieces) counts.push_back(p.frame_count);
  return counts;
}

}  // namespace pipeline::faces
