/*
 * Turns the model's raw answer for one moment into a clip, and stores and loads the finished
 * plans. resolve_plan parses the answer, maps its segment numbers to source times within the
 * moment's window, joins and caps those ranges, and then hangs emphasis, B-roll, song and colour
 * on what was kept. When the answer is unreadable or too little remains, plain_cut supplies the
 * clip instead. limit_broll_reuse works across clips, so it needs the whole list of resolved
 * clips.
 */
#include "pipeline/edit/plan.hpp"

#include <algorithm>
#include <map>

#include "config/artifacts.hpp"
#include "error/text.hpp"
#include "pipeline/stored_record.hpp"
#include "store/text.hpp"

namespace pipeline::edit {

namespace {

using pipeline::transcribe::Segment;
using pipeline::transcribe::Transcript;

// Trimmed, without non-alphanumeric characters at either end, lower-cased:
// "\"Really?\"" and "really" match; "don't" and "dont" do not.
std::string normalised_word(std::string_view word) {
  const auto text = error::text::trim(word);
  // The bounds start crossed, so a word without alphanumeric characters leaves begin >= end and
  // yields an empty string. For "\"Really?\"" begin becomes 1 and end 7, which cuts out "Really".
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto cp = error::text::decode(text, pos);
    if (cp.valid && error::text::is_alphanumeric(cp.value)) {
      begin = std::min(begin, pos);
      end = pos + cp.size;
    }
    pos += cp.size;
  }
  if (begin >= end) return {};
  return store::text::lower(text.substr(begin, end - begin));
}

// The first (or, searching backwards, the last) word of the segment that
// matches `word`; none for an absent or empty word or no match.
std::optional<const pipeline::transcribe::WordTimestamp*> find_word(const Segment& segment,
                                                                     const std::optional<std::string>& word,
                                                                     bool backwards) {
  if (!word) return std::nullopt;
  const auto wanted = normalised_word(*word);
  // Without this, a word made of punctuation alone would match a transcript word that also
  // normalises to nothing.
  if (wanted.empty()) return std::nullopt;
  const auto matches = [&](const auto& w) { return normalised_word(w.word) == wanted; };
  // For an end word that occurs twice in the line, the last occurrence keeps the longer run. The
  // returned pointer refers into segment.words and lives no longer than the transcript.
  if (backwards) {
    const auto it = std::find_if(segment.words.rbegin(), segment.words.rend(), matches);
    if (it != segment.words.rend()) return &*it;
  } else {
    const auto it = std::find_if(segment.words.begin(), segment.words.end(), matches);
    if (it != segment.words.end()) return &*it;
  }
  return std::nullopt;
}

// The moment's segment numbers, both ends inclusive. std::clamp needs first <= last, which
// resolve_plan checks before it builds a window.
struct Window {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t clamp(std::int64_t n) const { return std::clamp(n, first, last); }
};

// Does no bounds check: `n` has to come out of Window::clamp.
const Segment& segment_at(const Transcript& transcript, std::int64_t n) {
  return transcript.segments[static_cast<std::size_t>(n)];
}

// One range of the answer in source time; none when it must be skipped.
std::optional<TimeRange> answer_range(const RawRange& raw, const Transcript& transcript, const Window& window) {
  // Negative numbers drop the range, while numbers outside the window are pulled to its nearest
  // end: in a window of 10 to 19, 25 becomes 19 and 3 becomes 10.
  if (raw.start_seg < 0 || raw.end_seg < 0) return std::nullopt;
  const auto s = window.clamp(raw.start_seg);
  const auto e = window.clamp(raw.end_seg);
  TimeRange range;
  if (e < s) {
    // Reversed: the whole span, without word trims.
    range = {segment_at(transcript, e).start_ms, segment_at(transcript, s).end_ms};
  } else {
    const auto& first = segment_at(transcript, s);
    const auto& last = segment_at(transcript, e);
    range = {first.start_ms, last.end_ms};
    if (auto word = find_word(first, raw.start_word, false)) range.start_ms = (*word)->start_ms;
    if (auto word = find_word(last, raw.end_word, true)) range.end_ms = (*word)->end_ms;
    // Trims can cross when both words lie in one segment. For a segment from 1000 to 5000 with the
    // start word at 4000 and the end word ending at 2000, the trims are given up and 1000 to 5000
    // is used.
    if (range.end_ms <= range.start_ms) range = {first.start_ms, last.end_ms};
  }
  if (range.end_ms - range.start_ms <= 0) return std::nullopt;
  return range;
}

// Sorted by start (stable); overlapping and touching ranges joined.
std::vector<TimeRange> merged(std::vector<TimeRange> ranges) {
  // The clip therefore plays in source order, whatever order the answer listed its ranges in.
  // Sorting also means that comparing with the last joined range is enough to find an overlap.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const TimeRange& a, const TimeRange& b) { return a.start_ms < b.start_ms; });
  std::vector<TimeRange> out;
  for (const auto& range : ranges) {
    if (!out.empty() && range.start_ms <= out.back().end_ms) {
      // The maximum matters for a nested range: 1000 to 2000 inside 0 to 5000 must not pull the
      // end back to 2000.
      out.back().end_ms = std::max(out.back().end_ms, range.end_ms);
    } else {
      out.push_back(range);
    }
  }
  return out;
}

// At most `max_ms` of kept time; the range that crosses the limit is cut,
// unless what would be left of it after earlier ranges is under 3 s.
std::vector<TimeRange> capped(const std::vector<TimeRange>& ranges, std::int64_t max_ms) {
  std::vector<TimeRange> kept;
  std::int64_t total = 0;
  for (const auto& range : ranges) {
    const auto room = max_ms - total;
    if (room < 1) break;
    const auto length = range.end_ms - range.start_ms;
    if (length <= room) {
      kept.push_back(range);
      total += length;
      continue;
    }
    // With a limit of 60000, ranges of 40000 and 30000 leave room for 20000, so the second is cut
    // to that. After a first range of 58000 the room is 2000, under kShortestTailMs, and the
    // second is dropped. A first range is cut however small the limit, so the result does not end
    // up empty for that reason.
    if (room >= kShortestTailMs || kept.empty()) kept.push_back({range.start_ms, range.start_ms + room});
    // Stops here even if a later, shorter range would still fit.
    break;
  }
  return kept;
}

// The end is exclusive, so a segment starting exactly where a kept range stops counts as cut away.
bool contains(const std::vector<TimeRange>& ranges, std::int64_t t) {
  return std::ranges::any_of(ranges, [t](const TimeRange& r) { return r.start_ms <= t && t < r.end_ms; });
}

// The results are source times, not positions in the finished clip. The limit counts entries as
// answered, so a dropped entry still uses up one of the five places.
std::vector<std::int64_t> emphasis_times(const RawPlan& plan, const Transcript& transcript, const Window& window,
                                         const std::vector<TimeRange>& kept) {
  std::vector<std::int64_t> times;
  if (!plan.emphasis) return times;
  const auto count = std::min(plan.emphasis->size(), kEmphasisConsidered);
  for (std::size_t i = 0; i < count; ++i) {
    const auto n = (*plan.emphasis)[i];
    if (n < 0) continue;
    const auto t = segment_at(transcript, window.clamp(n)).start_ms;
    // Different numbers can clamp to the same segment, hence the check for a time already listed.
    if (!contains(kept, t) || std::ranges::find(times, t) != times.end()) continue;
    times.push_back(t);
  }
  std::ranges::sort(times);
  return times;
}

std::vector<BrollInsert> broll_inserts(const RawPlan& plan, const Transcript& transcript, const Window& window,
                                       const std::vector<TimeRange>& kept, const EditSettings& settings,
                                       const PromptCatalogs& catalogs) {
  std::vector<BrollInsert> inserts;
  if (!settings.broll || !plan.broll) return inserts;
  const auto count = std::min(plan.broll->size(), kBrollConsidered);
  const auto entries = static_cast<std::int64_t>(catalogs.broll.size());
  for (std::size_t i = 0; i < count; ++i) {
    const auto& request = (*plan.broll)[i];
    if (request.near_seg < 0) continue;
    const auto t = segment_at(transcript, window.clamp(request.near_seg)).start_ms;
    if (!contains(kept, t)) continue;
    // Unlike a segment number, a catalogue number out of range is dropped rather than clamped,
    // because its neighbour would be an unrelated asset.
    if (request.catalog < 0 || request.catalog >= entries) continue;
    inserts.push_back({catalogs.broll[static_cast<std::size_t>(request.catalog)].id, t, kBrollInsertMs});
  }
  return inserts;
}

std::optional<std::string> chosen_song(const RawPlan& plan, const EditSettings& settings,
                                       const PromptCatalogs& catalogs) {
  if (!music_is_auto(settings.music) || !plan.music) return std::nullopt;
  const auto m = *plan.music;
  if (m < 0 || m >= static_cast<std::int64_t>(catalogs.songs.size())) return std::nullopt;
  return catalogs.songs[static_cast<std::size_t>(m)].id;
}

std::string chosen_color(const RawPlan& plan, const EditSettings& settings) {
  if (!settings.color_effect_auto) return settings.color_effect;
  const auto grades = static_cast<std::int64_t>(std::size(kColorEffects));
  // A missing or out-of-range choice falls back to the first grade, "original", and not to
  // settings.color_effect.
  if (!plan.color || *plan.color < 0 || *plan.color >= grades) return std::string(kColorEffects[0]);
  return std::string(kColorEffects[static_cast<std::size_t>(*plan.color)]);
}

std::int64_t total_length(const std::vector<TimeRange>& ranges) {
  std::int64_t total = 0;
  for (const auto& r : ranges) total += r.end_ms - r.start_ms;
  return total;
}

std::filesystem::path edit_plan_path(std::string_view video_id, std::string_view job_id) {
  return config::artifacts::job_artifact_path(video_id, job_id, config::artifacts::ArtifactKind::EditPlan);
}

}  // namespace

// A 90 s moment with max_secs at 60 keeps its first 60 s. A moment that ends before it starts
// gives a range of zero length, and min_secs is not applied here. Song, emphasis and B-roll keep
// the defaults of EditDecisions.
EditedClip plain_cut(const EditSettings& settings, const ClipCandidate& moment) {
  // Widened before the multiplication, which could overflow in 32 bits.
  const auto max_ms = static_cast<std::int64_t>(settings.max_secs) * 1000;
  const auto length = std::min(max_ms, std::max<std::int64_t>(moment.end_ms - moment.start_ms, 0));
  EditedClip clip;
  clip.segments = {{moment.start_ms, moment.start_ms + length}};
  clip.title = moment.title;
  clip.reason = moment.reason;
  clip.decisions.color_effect = settings.color_effect_auto ? std::string(kColorEffects[0]) : settings.color_effect;
  clip.decisions.sfx = settings.sfx;
  return clip;
}

EditedClip resolve_plan(std::string_view answer, const Transcript& transcript, std::size_t first, std::size_t end,
                        const EditSettings& settings, const ClipCandidate& moment, const PromptCatalogs& catalogs) {
  RawPlan plan;
  // A true result from read_into means that the answer could not be read.
  if (json::record::read_into(answer, plan)) return plain_cut(settings, moment);
  // segment_at indexes unchecked, so the window must be non-empty and lie within the transcript
  // before it is built.
  if (end == 0 || end <= first || end > transcript.segments.size()) return plain_cut(settings, moment);
  const Window window{static_cast<std::int64_t>(first), static_cast<std::int64_t>(end) - 1};

  std::vector<TimeRange> ranges;
  for (const auto& raw : plan.segments) {
    if (auto range = answer_range(raw, transcript, window)) ranges.push_back(*range);
  }
  if (ranges.empty()) return plain_cut(settings, moment);
  // Joining comes before capping so that overlapping time is not counted twice against the limit.
  // The minimum is checked last, on the length that really remains.
  auto kept = capped(merged(std::move(ranges)), static_cast<std::int64_t>(settings.max_secs) * 1000);
  if (total_length(kept) < static_cast<std::int64_t>(settings.min_secs) * 1000) return plain_cut(settings, moment);

  EditedClip clip;
  // Emphasis and B-roll are tested against `kept`, so both must be worked out before it is moved
  // into the clip below.
  clip.decisions.emphasis_ms = emphasis_times(plan, transcript, window, kept);
  clip.decisions.broll = broll_inserts(plan, transcript, window, kept, settings, catalogs);
  clip.decisions.music_asset_id = chosen_song(plan, settings, catalogs);
  clip.decisions.color_effect = chosen_color(plan, settings);
  clip.decisions.sfx = settings.sfx;
  clip.segments = std::move(kept);
  clip.title = moment.title;
  clip.reason = moment.reason;
  return clip;
}

// One count per asset runs through all clips, and two inserts in the same clip count as two uses.
// With a limit of 2, an asset used once in each of three clips disappears from the third. A limit
// of 0 removes all B-roll.
std::vector<EditedClip> limit_broll_reuse(std::vector<EditedClip> clips, std::size_t limit) {
  std::map<std::string, std::size_t, std::less<>> uses;
  for (auto& clip : clips) {
    std::vector<BrollInsert> kept;
    for (auto& insert : clip.decisions.broll) {
      if (++uses[insert.asset_id] <= limit) kept.push_back(std::move(insert));
    }
    clip.decisions.broll = std::move(kept);
  }
  return clips;
}

error::Result<std::optional<std::vector<EditedClip>>> read_edit_plan(std::string_view video_id,
                                                                     std::string_view job_id) {
  return stored_record::read<std::vector<EditedClip>>(edit_plan_path(video_id, job_id));
}

error::Result<void> write_edit_plan(std::string_view video_id, std::string_view job_id,
                                    const std::vector<EditedClip>& clips) {
  return stored_record::write(edit_plan_path(video_id, job_id), clips);
}

}  // namespace pipeline::edit
