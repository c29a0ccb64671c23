#pragma once
// What the active-speaker analysis knows about one video, stored as its
// "active_speaker.json": per face track, the speaking score of every scored
// frame (ascending times), and the source ranges already dealt with. Plus the
// timeline entry that the speaker timeline answers (written, never read).
//
// Every stored number is finite: a score that is not would be written as
// null and the file would never read again, so the writer refuses it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/time_range.hpp"
#include "error/error.hpp"
#include "json/record.hpp"

namespace pipeline::active_speaker {

using domain::time_range::TimeRange;

inline constexpr std::string_view kModelText = "LR-ASD";
inline constexpr float kSampleFps = 25.0f;

struct SpeakerScore {
  std::int64_t ts_ms = 0;
  float speaking = 0;
  bool operator==(const SpeakerScore&) const = default;
};

struct SpeakerTrack {
  std::uint64_t track_id = 0;   // the face track's id in faces.json
  std::uint64_t person_id = 0;  // kept equal to faces.json
  std::vector<SpeakerScore> scores;
  float mean_score = 0;
  bool operator==(const SpeakerTrack&) const = default;
};

struct SpeakerAnalysis {
  std::string video_id;
  std::string model;
  float sample_fps = kSampleFps;
  std::vector<SpeakerTrack> tracks;
  std::vector<TimeRange> covered;
  bool operator==(const SpeakerAnalysis&) const = default;
};

struct SpeakerTimelineEntry {
  std::int64_t start_ms = 0;
  std::uint64_t person_id = 0;
  bool operator==(const SpeakerTimelineEntry&) const = default;
};

constexpr auto describe_json(const SpeakerScore*) {
  using namespace json::record;
  return record<SpeakerScore>("SpeakerScore", field("ts_ms", &SpeakerScore::ts_ms),
                              field("speaking", &SpeakerScore::speaking));
}

constexpr auto describe_json(const SpeakerTrack*) {
  using namespace json::record;
  return record<SpeakerTrack>("SpeakerTrack", field("track_id", &SpeakerTrack::track_id),
                              field("person_id", &SpeakerTrack::person_id), field("scores", &SpeakerTrack::scores),
                              field("mean_score", &SpeakerTrack::mean_score));
}

// A missing "covered" reads as the empty list.
constexpr auto describe_json(const SpeakerAnalysis*) {
  using namespace json::record;
  return record<SpeakerAnalysis>("SpeakerAnalysis", field("video_id", &SpeakerAnalysis::video_id),
                                 field("model", &SpeakerAnalysis::model),
                                 field("sample_fps", &SpeakerAnalysis::sample_fps),
                                 field("tracks", &SpeakerAnalysis::tracks),
                                 field("covered", &SpeakerAnalysis::covered).or_default());
}

constexpr auto describe_json(const SpeakerTimelineEntry*) {
  using namespace json::record;
  return record<SpeakerTimelineEntry>("SpeakerTimelineEntry", field("start_ms", &SpeakerTimelineEntry::start_ms),
                                      field("person_id", &SpeakerTimelineEntry::person_id));
}

std::filesystem::path analysis_path(std::string_view video_id);

// None when missing; Io when unreadable; Json naming the file when it does not decode.
error::Result<std::optional<SpeakerAnalysis>> read_analysis(std::string_view video_id);
// As read_analysis, but a file that does not decode is reported with its
// path and counts as absent, so the stage computes it again.
error::Result<std::optional<SpeakerAnalysis>> read_analysis_or_redo(std::string_view video_id);

// The first track with a score or mean that is not finite, as an
// ActiveSpeaker error naming the track; none when every number is finite.
std::optional<error::AppError> non_finite_score(const std::vector<SpeakerTrack>& tracks);

// Writes {video_id, model, 25.0, tracks, covered} compactly, creating the
// folders; `model` names what scored ("LR-ASD", or the built-in scorer). A
// non-finite number fails before anything is written.
error::Result<void> write_analysis(std::string_view video_id, const std::vector<SpeakerTrack>& tracks,
                                   const std::vector<TimeRange>& covered, std::string_view model = kModelText);

}  // namespace pipeline::active_speaker
