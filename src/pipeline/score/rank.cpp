/*
 * Orders judged clips and thins them out. rank_clips measures the loudness of each clip, finds the
 * quietest and loudest of the batch, and lets blend_scores place each clip between those two, so a
 * blended score has meaning only within its own batch. After sorting, a greedy pass compares spans
 * and keeps the better clip of an overlapping pair. The functions work on values and share no
 * state.
 */
#include "pipeline/score/rank.hpp"

#include <algorithm>
#include <compare>
#include <limits>

namespace pipeline::score {

namespace {

// Frames are taken from start / hop up to, but not including, end / hop, both rounded down: with a
// 50 ms hop, 120 to 260 ms covers frames 2, 3 and 4. A range inside one frame, such as 10 to 40
// ms, covers none. Dividing by the total frame count weights long ranges more than short ones. The
// hop must not be zero, which clip_loudness tests first.
std::optional<float> range_loudness(const std::vector<domain::time_range::TimeRange>& ranges, const PeaksView& view) {
  const auto frames = static_cast<std::int64_t>(view.peaks.size());
  const auto hop = static_cast<std::int64_t>(view.hop_ms);
  float sum = 0;
  std::int64_t count = 0;
  for (const auto& range : ranges) {
    const auto i0 = std::max<std::int64_t>(range.start_ms / hop, 0);
    const auto i1 = std::min(frames, range.end_ms / hop);
    if (i0 >= i1) continue;
    float total = 0;
    for (auto i = i0; i < i1; ++i) total += view.peaks[static_cast<std::size_t>(i)];
    sum += total;
    count += i1 - i0;
  }
  if (count == 0) return std::nullopt;
  return sum / static_cast<float>(count);
}

// Shared length over combined length: 0 to 100 and 50 to 150 share 50 of 150, about 0.33. The span
// (0, 0) of a clip without ranges shares nothing with any other, so such a clip is not dropped as
// a repeat.
float span_overlap(std::pair<std::int64_t, std::int64_t> a, std::pair<std::int64_t, std::int64_t> b) {
  const auto inter = std::min(a.second, b.second) - std::max(a.first, b.first);
  if (inter < 1) return 0.0f;
  const auto denominator = (a.second - a.first) + (b.second - b.first) - inter;
  if (denominator < 1) return 0.0f;
  return static_cast<float>(inter) / static_cast<float>(denominator);
}

}  // namespace

std::pair<std::int64_t, std::int64_t> clip_span(const EditedClip& clip) {
  if (clip.segments.empty()) return {0, 0};
  std::pair<std::int64_t, std::int64_t> span{clip.segments.front().start_ms, clip.segments.front().end_ms};
  for (const auto& range : clip.segments) {
    span.first = std::min(span.first, range.start_ms);
    span.second = std::max(span.second, range.end_ms);
  }
  return span;
}

std::vector<std::optional<float>> clip_loudness(const std::vector<ScoredClip>& clips,
                                                const std::optional<PeaksView>& peaks) {
  // Keeps one entry per clip, empty where nothing could be measured, because blend_scores looks
  // loudness up by clip index.
  std::vector<std::optional<float>> loudness(clips.size());
  if (!peaks || peaks->hop_ms == 0 || peaks->peaks.empty()) return loudness;
  for (std::size_t i = 0; i < clips.size(); ++i) loudness[i] = range_loudness(clips[i].clip.segments, *peaks);
  return loudness;
}

std::vector<float> known_loudness(const std::vector<std::optional<float>>& loudness) {
  std::vector<float> known;
  for (const auto& l : loudness) {
    if (l) known.push_back(*l);
  }
  return known;
}

std::vector<ScoredClip> blend_scores(std::vector<ScoredClip> clips, const std::vector<std::optional<float>>& loudness,
                                     bool peaks_present, float hi, float lo) {
  if (!peaks_present) return clips;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const auto l = i < loudness.size() ? loudness[i] : std::nullopt;
    // With lo 0.2 and hi 0.6, a loudness of 0.5 earns 0.3 × 0.3 / 0.4 = 0.225, so a judge score of
    // 0.8 becomes 0.56 + 0.225 = 0.785. Testing hi > lo avoids a division by zero when all known
    // values are equal or there is one alone.
    const float bonus = l && hi > lo ? 0.3f * (*l - lo) / (hi - lo) : 0.15f;
    clips[i].score = 0.7f * clips[i].score + bonus;
  }
  return clips;
}

std::vector<ScoredClip> rank_clips(std::vector<ScoredClip> clips, const RankOptions& options,
                                   const std::optional<PeaksView>& peaks) {
  const auto loudness = clip_loudness(clips, peaks);
  const auto known = known_loudness(loudness);
  // With nothing known, hi ends up below lo, which sends each clip to the fixed bonus in
  // blend_scores.
  const float hi = known.empty() ? std::numeric_limits<float>::lowest() : *std::ranges::max_element(known);
  const float lo = known.empty() ? std::numeric_limits<float>::max() : *std::ranges::min_element(known);
  clips = blend_scores(std::move(clips), loudness, peaks.has_value(), hi, lo);
  // Equal scores keep their incoming order. strong_order ranks even NaN consistently, where a
  // plain comparison would break the ordering that the sort requires.
  std::stable_sort(clips.begin(), clips.end(), [](const ScoredClip& a, const ScoredClip& b) {
    return std::strong_order(a.score, b.score) > 0;
  });
  std::vector<ScoredClip> kept;
  std::vector<std::pair<std::int64_t, std::int64_t>> kept_spans;
  // Compares with kept clips only: if B is dropped for overlapping A, a later C that overlaps B
  // but not A still stays.
  for (auto& clip : clips) {
    const auto span = clip_span(clip.clip);
    const bool repeat = std::ranges::any_of(
        kept_spans, [&](const auto& other) { return span_overlap(span, other) > options.max_overlap; });
    if (repeat) continue;
    kept_spans.push_back(span);
    kept.push_back(std::move(clip));
  }
  // Cut after the repeats are gone, so they don't use up places.
  if (kept.size() > options.keep) kept.resize(options.keep);
  return kept;
}

}  // namespace pipeline::score
