/*
 * Groups transcribed words into short caption pages timed on the cut video. build_pages trims each
 * word against the silences, moves it from source time to output time through the kept ranges, and
 * then joins it to the last page or opens a new one. clamp_pages later limits finished pages to
 * the caption's own span.
 */
#include "pipeline/captions/pages.hpp"

#include <algorithm>
#include <optional>

#include "error/text.hpp"
#include "pipeline/transcribe/text.hpp"

namespace pipeline::captions {

namespace {

// Pulls the word's edges off the silences that overlap it, never past the
// word (the editor's preview follows the same cases, tests/preview_cases.json).
void trim_silences(std::int64_t& s, std::int64_t& e, const std::vector<peaks::SilenceSpan>& silences) {
  for (const auto& span : silences) {
    if (span.start_ms >= e) break;
    if (span.end_ms <= s) continue;
    if (span.start_ms <= s && span.end_ms >= e) continue;
    if (span.start_ms <= s + 250 && span.end_ms <= e - 80) s = span.end_ms;
    if (span.end_ms >= e) e = std::min(e, std::max(span.start_ms, s + 80));
  }
}

// Where the last kept word came from; a page never spans two segments or two kept ranges.
struct Placed {
  std::size_t segment = 0;
  std::size_t range = 0;
};

}  // namespace

std::vector<domain::plan::PlanPage> build_pages(const transcribe::Transcript& transcript,
                                        const std::vector<domain::time_range::TimeRange>& kept,
                                        const std::vector<peaks::SilenceSpan>& silences) {
  std::vector<std::int64_t> offsets;
  std::int64_t offset = 0;
  for (const auto& r : kept) {
    // Each offset is the kept time before that range: with 0 to 1000 and 3000 to 5000 kept, the
    // second starts at 1000, so source time 3200 becomes 1200.
    offsets.push_back(offset);
    offset += std::max<std::int64_t>(0, r.end_ms - r.start_ms);
  }
  std::vector<domain::plan::PlanPage> pages;
  std::optional<Placed> last;
  for (std::size_t si = 0; si < transcript.segments.size(); ++si) {
    for (const auto& word : transcript.segments[si].words) {
      std::string text(error::text::trim(word.word));
      if (text.empty()) continue;
      if (!transcribe::text::has_letter_or_digit(text)) {
        // A token of punctuation alone is glued to the previous word of its segment and leaves the
        // times unchanged.
        if (last && last->segment == si) pages.back().words.back().text += text;
        continue;
      }
      std::int64_t s = word.start_ms, e = word.end_ms;
      trim_silences(s, e, silences);
      // The word belongs to the range holding its midpoint, so one that straddles a cut appears
      // once, clipped to that range, or not at all.
      std::int64_t mid = (s + e) / 2;
      auto range = std::find_if(kept.begin(), kept.end(), [&](const auto& r) { return r.start_ms <= mid && mid < r.end_ms; });
      if (range == kept.end()) continue;
      auto ri = static_cast<std::size_t>(range - kept.begin());
      std::int64_t start = std::max(s, range->start_ms) - range->start_ms + offsets[ri];
      std::int64_t end = std::min(e, range->end_ms) - range->start_ms + offsets[ri];
      if (end <= start) continue;
      // The size is tested before adding, so a page holds at most four words.
      bool joins = !pages.empty() && pages.back().words.size() <= 3 && last && last->segment == si &&
                   last->range == ri && start - pages.back().words.back().end_ms <= 1000;
      if (!joins) pages.push_back({start, end, {}});
      auto& page = pages.back();
      page.words.push_back({std::move(text), start, end});
      page.end_ms = std::max(page.end_ms, end);
      last = Placed{si, ri};
    }
  }
  for (std::size_t i = 0; i + 1 < pages.size(); ++i) {
    auto next_start = pages[i + 1].words.front().start_ms;
    // Gaps of up to a second are closed to avoid flicker: an end at 2000 becomes 2600 if the next
    // page starts there. An overlap is cut back the same way.
    if (next_start - pages[i].end_ms <= 1000) pages[i].end_ms = next_start;
  }
  std::erase_if(pages, [](const auto& p) { return p.words.empty(); });
  for (auto& p : pages) p.start_ms = p.words.front().start_ms;
  return pages;
}

std::vector<domain::plan::PlanPage> clamp_pages(const domain::plan::PlanCaption& caption) {
  std::vector<domain::plan::PlanPage> out;
  for (const auto& page : caption.pages) {
    if (page.words.empty()) continue;
    // Only the page's times are limited; its words keep theirs.
    out.push_back({std::max(page.start_ms, caption.tl_start_ms), std::min(page.end_ms, caption.tl_end_ms), page.words});
  }
  return out;
}

}  // namespace pipeline::captions
