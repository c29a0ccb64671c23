#pragma once
// Reading the detection model's answer: the answer schema sent with every
// request, and the turning of one answer into at most twelve moments of the
// transcript. A damaged answer still yields the clip objects that are intact.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include <nlohmann/json.hpp>

#include "config/artifacts.hpp"
#include "error/error.hpp"
#include "json/record.hpp"
#include "pipeline/detect/salvage.hpp"
#include "pipeline/transcribe/model.hpp"

namespace pipeline::detect {

// A moment found in the transcript; "candidates.json" is a list of them.
struct ClipCandidate {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string title;
  std::string reason;
  bool operator==(const ClipCandidate&) const = default;
};

constexpr auto describe_json(const ClipCandidate*) {
  using namespace json::record;
  return record<ClipCandidate>("ClipCandidate", field("start_ms", &ClipCandidate::start_ms),
                               field("end_ms", &ClipCandidate::end_ms), field("title", &ClipCandidate::title),
                               field("reason", &ClipCandidate::reason));
}
inline constexpr std::size_t kMaxClipsPerAnswer = 12;
inline constexpr std::size_t kMaxTitleChars = 70;
inline constexpr std::int64_t kMaxMomentMs = 900000;

// One speaker number per transcript segment, none where nobody is known.
using SegmentSpeakers = std::vector<std::optional<std::uint64_t>>;

// A segment's start as the transcript lines show it: minutes (not capped at
// 59, not padded), a colon and two-digit seconds; negative times show as 0:00.
std::string segment_clock(std::int64_t start_ms);

// One line per segment of [start, end): its number in the whole transcript,
// its clock, its speaker tag when known and its trimmed text.
std::string segment_lines(const pipeline::transcribe::Transcript& transcript, const SegmentSpeakers& speakers,
                          std::size_t start, std::size_t end);

// The user text of one window [start, end) of the transcript: a header and one
// line per segment with its number in the whole transcript, its clock, its
// speaker tag when known and its trimmed text.
std::string window_transcript(const pipeline::transcribe::Transcript& transcript, const SegmentSpeakers& speakers,
                              std::size_t start, std::size_t end);

// The JSON schema every detection answer must follow.
nlohmann::ordered_json clips_schema();

// The moments of one answer, in answer order: segment numbers turned into the
// transcript's times, too short or too long moments dropped, titles cut to 70
// characters. Fails (Detect) only when no clip at all can be read: "model
// returned invalid clip JSON: {reader's words}: {answer}", the answer cut to
// its first 300 characters.
inline constexpr std::string_view kUnreadableAnswer = "model returned invalid clip JSON: ";
inline constexpr std::size_t kAnswerExcerptChars = 300;
error::Result<std::vector<ClipCandidate>> parse_clips(std::string_view answer,
                                                      const pipeline::transcribe::Transcript& transcript,
                                                      std::int64_t min_moment_ms);

// Whether a failure is parse_clips' answer that did not read.
bool is_unreadable_answer(const error::AppError& e);

// The diarised speaker of each of `segment_count` transcript segments: none
// for speaker 0, and none everywhere when the analysis has another number of
// segments (it belonged to an earlier transcript).
SegmentSpeakers segment_speakers(const std::vector<config::artifacts::SegmentSpeaker>& segments,
                                 std::size_t segment_count);

// The job's "candidates.json": none when the file does not exist.
error::Result<std::optional<std::vector<ClipCandidate>>> read_candidates(std::string_view video_id,
                                                                         std::string_view job_id);
error::Result<void> write_candidates(std::string_view video_id, std::string_view job_id,
                                     const std::vector<ClipCandidate>& candidates);

}  // namespace pipeline::detect
