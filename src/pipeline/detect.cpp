/*
 * Converts both ways between a transcript and the detection model's text, using a segment's index
 * in the whole transcript as the link. segment_lines prints that index, and to_candidate looks the
 * returned one up again, so both need the same transcript. parse_clips reads an answer whole,
 * falls back to salvage_clips when that fails, and passes each clip through to_candidate. The
 * candidate list is then stored and reloaded per video and job.
 */
#include "pipeline/detect.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "config/artifacts.hpp"
#include "error/text.hpp"
#include "pipeline/stored_record.hpp"

namespace pipeline::detect {

namespace {

using pipeline::transcribe::Transcript;

// At most 70 characters; a cut title loses the blanks it ends with.
std::string bounded_title(const std::string& title) {
  if (error::text::length(title) <= kMaxTitleChars) return title;
  const auto head = error::text::prefix(title, kMaxTitleChars);
  // Only trailing blanks go: the kept length is the offset of the trimmed part plus its size, so a
  // head of "  ab " becomes "  ab". A head of blanks alone gives an empty title before any offset
  // is taken.
  const auto core = error::text::trim(head);
  if (core.empty()) return {};
  return std::string(head.substr(0, static_cast<std::size_t>(core.data() - head.data()) + core.size()));
}

std::optional<ClipCandidate> to_candidate(const RawClip& raw, const Transcript& transcript,
                                          std::int64_t min_moment_ms) {
  const auto& segments = transcript.segments;
  if (segments.empty() || raw.start_seg < 0 || raw.end_seg < 0) return std::nullopt;
  const auto last = static_cast<std::int64_t>(segments.size()) - 1;
  // Swapped numbers are put in order and numbers past the end fall back to the last segment: with
  // 10 segments, 12 and 7 become 7 and 9. Negative numbers or an empty transcript were refused
  // above, so the indexing below stays in range.
  const auto first_seg = std::min(std::min(raw.start_seg, raw.end_seg), last);
  const auto last_seg = std::min(std::max(raw.start_seg, raw.end_seg), last);
  const auto start_ms = segments[static_cast<std::size_t>(first_seg)].start_ms;
  const auto end_ms = segments[static_cast<std::size_t>(last_seg)].end_ms;
  const auto length = end_ms - start_ms;
  // Both limits are inclusive. The test for less than 1 still drops empty or backward times when
  // min_moment_ms is 0.
  if (length < 1 || length > kMaxMomentMs || length < min_moment_ms) return std::nullopt;
  return ClipCandidate{start_ms, end_ms, bounded_title(raw.title), raw.reason};
}

// The start of a long text, marked as cut: a model's prose can run to pages.
std::string excerpt(std::string_view text, std::size_t chars) {
  if (error::text::length(text) <= chars) return std::string(text);
  return std::string(error::text::prefix(text, chars)) + "\u2026";
}

}  // namespace

bool is_unreadable_answer(const error::AppError& e) {
  // Recognised by the text's beginning, so parse_clips must keep kUnreadableAnswer at the front of
  // its message.
  return e.kind == error::ErrorKind::Detect && e.text.starts_with(kUnreadableAnswer);
}

std::string segment_clock(std::int64_t start_ms) {
  const auto ms = std::max<std::int64_t>(start_ms, 0);
  // Minutes run on past an hour: 3725000 ms gives 62:05.
  return fmt::format("{}:{:02}", ms / 60000, (ms / 1000) % 60);
}

std::string segment_lines(const Transcript& transcript, const SegmentSpeakers& speakers, std::size_t start,
                          std::size_t end) {
  std::string out;
  // An end past the transcript stops at its last segment, and a speakers list shorter than the
  // transcript leaves the rest untagged.
  for (auto k = start; k < end && k < transcript.segments.size(); ++k) {
    const auto& segment = transcript.segments[k];
    const auto speaker = k < speakers.size() ? speakers[k] : std::nullopt;
    const auto tag = speaker ? fmt::format("[Speaker {}] ", *speaker) : std::string();
    fmt::format_to(std::back_inserter(out), "#{} [{}] {}{}\n", k, segment_clock(segment.start_ms), tag,
                   error::text::trim(segment.text));
  }
  return out;
}

std::string window_transcript(const Transcript& transcript, const SegmentSpeakers& speakers, std::size_t start,
                              std::size_t end) {
  return "Transcript segments:\n" + segment_lines(transcript, speakers, start, end);
}

nlohmann::ordered_json clips_schema() {
  using nlohmann::ordered_json;
  // The title and clip limits come from the constants that bounded_title and parse_clips apply
  // again to the answer, so request and reading stay in step.
  ordered_json item = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"start_seg", "end_seg", "title", "reason"}},
      {"properties",
       {{"start_seg", {{"type", "integer"}, {"minimum", 0}}},
        {"end_seg", {{"type", "integer"}, {"minimum", 0}}},
        {"title", {{"type", "string"}, {"maxLength", kMaxTitleChars}}},
        {"reason", {{"type", "string"}}}}},
  };
  return {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"clips"}},
      {"properties", {{"clips", {{"type", "array"}, {"maxItems", kMaxClipsPerAnswer}, {"items", std::move(item)}}}}},
  };
}

error::Result<std::vector<ClipCandidate>> parse_clips(std::string_view answer, const Transcript& transcript,
                                                      std::int64_t min_moment_ms) {
  RawClips raw;
  // A returned value means failure. An answer that reads but holds no clips is a success with an
  // empty list, as is one whose clips are all dropped by to_candidate; only a failed read with
  // nothing salvaged is an error.
  if (auto failure = json::record::read_into(answer, raw)) {
    raw.clips = salvage_clips(answer);
    if (raw.clips.empty()) {
      return error::fail(error::detect(
          fmt::format("{}{}: {}", kUnreadableAnswer, *failure, excerpt(answer, kAnswerExcerptChars))));
    }
  }
  std::vector<ClipCandidate> candidates;
  for (const auto& clip : raw.clips) {
    // The cap counts accepted moments, not clips read: if the first 3 of 15 are dropped, the other
    // 12 are still returned.
    if (candidates.size() == kMaxClipsPerAnswer) break;
    if (auto candidate = to_candidate(clip, transcript, min_moment_ms)) candidates.push_back(std::move(*candidate));
  }
  return candidates;
}

SegmentSpeakers segment_speakers(const std::vector<config::artifacts::SegmentSpeaker>& segments,
                                 std::size_t segment_count) {
  SegmentSpeakers speakers(segment_count);
  // Speakers are matched to segments by position alone, so with differing counts a tag could land
  // on the wrong line.
  if (segments.size() != segment_count) return speakers;
  for (std::size_t i = 0; i < segment_count; ++i) {
    if (segments[i].speaker != 0) speakers[i] = segments[i].speaker;
  }
  return speakers;
}

namespace {

std::filesystem::path candidates_path(std::string_view video_id, std::string_view job_id) {
  return config::artifacts::job_artifact_path(video_id, job_id, config::artifacts::ArtifactKind::Candidates);
}

}  // namespace

error::Result<std::optional<std::vector<ClipCandidate>>> read_candidates(std::string_view video_id,
                                                                         std::string_view job_id) {
  return stored_record::read<std::vector<ClipCandidate>>(candidates_path(video_id, job_id));
}

error::Result<void> write_candidates(std::string_view video_id, std::string_view job_id,
                                     const std::vector<ClipCandidate>& candidates) {
  return stored_record::write(candidates_path(video_id, job_id), candidates);
}

}  // namespace pipeline::detect
