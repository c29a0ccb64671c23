#include "pipeline/active_speaker/timeline.hpp"

#include <algorithm>
#include <map>

#include "error/try.hpp"

namespace pipeline::active_speaker {

namespace {

struct Span {
  std::int64_t start = 0, end = 0;
};

std::optional<Span> track_span(const faces::FaceTrack& track) {
  if (!track.path.empty()) return Span{track.path.front().ts_ms, track.path.back().ts_ms};
  if (track.observations.empty()) return std::nullopt;
  const auto [lo, hi] = std::minmax_element(track.observations.begin(), track.observations.end(),
                                            [](const auto& a, const auto& b) { return a.ts_ms < b.ts_ms; });
  return Span{lo->ts_ms, hi->ts_ms};
}

std::map<std::uint64_t, std::int64_t> visible_time(const std::vector<Window>& windows, const faces::FaceAnalysis& faces) {
  std::map<std::uint64_t, std::int64_t> visible;
  for (const auto& track : faces.tracks) {
    const auto span = track_span(track);
    if (!span) continue;
    std::int64_t total = 0;
    for (const auto& w : windows) total += std::max<std::int64_t>(0, std::min(w.end_ms, span->end) - std::max(w.start_ms, span->start));
    if (total > 0) visible[track.person_id] += total;
  }
  return visible;
}

// The track's score nearest to t (the earlier one on equal distance), when
// it lies within reach.
const SpeakerScore* score_near(const std::vector<SpeakerScore>& scores, std::int64_t t) {
  const auto after = std::lower_bound(scores.begin(), scores.end(), t,
                                      [](const SpeakerScore& s, std::int64_t at) { return s.ts_ms < at; });
  const SpeakerScore* best = nullptr;
  if (after != scores.begin()) best = &*std::prev(after);
  if (after != scores.end() && (!best || after->ts_ms - t < t - best->ts_ms)) best = &*after;
  if (!best) return nullptr;
  const std::int64_t distance = best->ts_ms > t ? best->ts_ms - t : t - best->ts_ms;
  return distance > kReachMs ? nullptr : best;
}

// Where the confident stretch of a track's scores that holds `heard` began:
// the earliest score reached back through scores above the confidence, each
// within reach of the next, and none before `from_ms` (the window's start).
// The steps see a voice only every 250 ms; its scores tell where it began.
std::int64_t confident_since(const std::vector<SpeakerScore>& scores, const SpeakerScore* heard, std::int64_t from_ms) {
  auto at = scores.begin() + (heard - scores.data());
  while (at != scores.begin()) {
    const auto before = std::prev(at);
    if (!(before->speaking > kConfidentScore) || at->ts_ms - before->ts_ms > kReachMs || before->ts_ms < from_ms) break;
    at = before;
  }
  return std::max(at->ts_ms, from_ms);
}

// The person speaking most confidently at a step, and since when the
// scores that say so have been confident.
struct Heard {
  std::uint64_t person_id = 0;
  std::int64_t score_ms = 0;
  std::int64_t since_ms = 0;
};

std::optional<Heard> confident_speaker(const SpeakerAnalysis& speaker, std::int64_t t, std::int64_t window_start) {
  const SpeakerTrack* best_track = nullptr;
  const SpeakerScore* best = nullptr;
  for (const auto& track : speaker.tracks) {
    const SpeakerScore* score = score_near(track.scores, t);
    if (!score || !(score->speaking > kConfidentScore)) continue;
    if (!best || score->speaking > best->speaking) best_track = &track, best = score;
  }
  if (!best) return std::nullopt;
  return Heard{best_track->person_id, best->ts_ms, confident_since(best_track->scores, best, window_start)};
}

// Who the camera shows, changed only for a voice that lasts: another person
// must be the confident speaker at every step while the scores that say so
// span at least kConfirmMs. The camera then cuts back to the step where
// that voice began, but never sooner than kHoldMs after its last cut.
struct Steadying {
  struct Voice {
    std::uint64_t person_id = 0;
    std::int64_t began_ms = 0;  // the step nearest to where its confident scores began
    std::int64_t first_score_ms = 0;
  };
  std::uint64_t current;
  std::int64_t window_start = 0;
  std::optional<Voice> pending;  // another person's voice, not yet long enough
  std::optional<std::int64_t> last_switch;
  bool heard_last_step = false;  // whether the previous step heard a confident speaker

  std::optional<SpeakerTimelineEntry> step(std::int64_t t, const std::optional<Heard>& heard) {
    const bool after_another = heard_last_step;
    heard_last_step = heard.has_value();
    if (!heard || heard->person_id == current) {
      pending.reset();
      return std::nullopt;
    }
    if (!pending || pending->person_id != heard->person_id) {
      // Where someone else was the one heard a step ago, the voice counts
      // from this step: over another's voice it must be the louder for
      // itself. After a step that heard nobody, it counts from where its
      // scores turned confident.
      const std::int64_t since = after_another ? heard->score_ms : heard->since_ms;
      const std::int64_t off = after_another ? std::max<std::int64_t>(since - t, 0) : since - t;
      const std::int64_t steps = off >= 0 ? (off + kStepMs / 2) / kStepMs : -((-off + kStepMs / 2 - 1) / kStepMs);
      pending = Voice{heard->person_id, std::max(t + steps * kStepMs, window_start), since};
    }
    std::int64_t from = pending->began_ms;
    if (last_switch && *last_switch + kHoldMs > from)  // the first step of this window's grid after the hold
      from += (*last_switch + kHoldMs - from + kStepMs - 1) / kStepMs * kStepMs;
    if (heard->score_ms - pending->first_score_ms < kConfirmMs || t < from) return std::nullopt;
    const SpeakerTimelineEntry entry{from, heard->person_id};
    current = heard->person_id;
    last_switch = from;
    pending.reset();
    return entry;
  }
};

}  // namespace

std::vector<SpeakerTimelineEntry> speaker_timeline(const std::vector<Window>& windows,
                                                   const faces::FaceAnalysis& faces,
                                                   const std::optional<SpeakerAnalysis>& speaker) {
  const auto visible = visible_time(windows, faces);
  if (visible.empty()) return {};
  auto dominant = visible.begin();
  for (auto it = visible.begin(); it != visible.end(); ++it)
    if (it->second >= dominant->second) dominant = it;  // the larger person id wins a tie
  std::vector<SpeakerTimelineEntry> out{{windows.front().start_ms, dominant->first}};
  if (!speaker || speaker->tracks.empty()) return out;
  Steadying steady{dominant->first, windows.front().start_ms, {}, {}, false};
  for (const auto& w : windows) {
    steady.pending.reset();  // a voice does not run on across windows
    steady.window_start = w.start_ms;
    steady.heard_last_step = false;
    for (std::int64_t t = w.start_ms; t < w.end_ms; t += kStepMs) {
      if (auto entry = steady.step(t, confident_speaker(*speaker, t, w.start_ms))) out.push_back(*entry);
      // The next step would reach the end; measured unsigned so that it cannot overflow.
      if (static_cast<std::uint64_t>(w.end_ms) - static_cast<std::uint64_t>(t) <= static_cast<std::uint64_t>(kStepMs))
        break;
    }
  }
  return out;
}

error::Result<std::vector<SpeakerTimelineEntry>> get_speaker_timeline(std::string_view video_id,
                                                                      std::int64_t start_ms, std::int64_t end_ms) {
  BROLVEK_TRY(faces, faces::read_faces(video_id));
  if (!*faces) return std::vector<SpeakerTimelineEntry>{};
  BROLVEK_TRY(speaker, read_analysis(video_id));
  return speaker_timeline({{start_ms, end_ms}}, **faces, *speaker);
}

}  // namespace pipeline::active_speaker
