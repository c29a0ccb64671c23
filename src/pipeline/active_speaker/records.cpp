/*
 * Stores and loads a video's speaker analysis as one JSON record, with analysis_path giving
 * readers and the writer the same place. write_analysis runs non_finite_score before it touches
 * the file, so a refused analysis leaves an earlier one as it was.
 */
#include "pipeline/active_speaker/records.hpp"

#include <fmt/core.h>

#include <cmath>

#include "config/artifacts.hpp"
#include "pipeline/stored_record.hpp"

namespace pipeline::active_speaker {

std::filesystem::path analysis_path(std::string_view video_id) {
  return config::artifacts::video_artifact_path(video_id, config::artifacts::ArtifactKind::ActiveSpeaker);
}

error::Result<std::optional<SpeakerAnalysis>> read_analysis(std::string_view video_id) {
  return stored_record::read<SpeakerAnalysis>(analysis_path(video_id));
}

error::Result<std::optional<SpeakerAnalysis>> read_analysis_or_redo(std::string_view video_id) {
  return stored_record::read_or_redo<SpeakerAnalysis>(analysis_path(video_id), "active_speaker");
}

// Stops at the first bad value and looks at a track's mean before its scores, so a track where
// both are bad is reported by its mean.
std::optional<error::AppError> non_finite_score(const std::vector<SpeakerTrack>& tracks) {
  for (const auto& track : tracks) {
    if (!std::isfinite(track.mean_score))
      return error::active_speaker(fmt::format("face track {} has a mean score that is not a number", track.track_id));
    for (const auto& score : track.scores)
      if (!std::isfinite(score.speaking))
        return error::active_speaker(
            fmt::format("face track {} scored a value that is not a number at {} ms", track.track_id, score.ts_ms));
  }
  return std::nullopt;
}

error::Result<void> write_analysis(std::string_view video_id, const std::vector<SpeakerTrack>& tracks,
                                   const std::vector<TimeRange>& covered, std::string_view model) {
  if (auto bad = non_finite_score(tracks)) return error::fail(std::move(*bad));
  // Filled by position, so the values must keep the field order of SpeakerAnalysis. The rate is
  // the constant kSampleFps, not a value from the caller.
  const SpeakerAnalysis analysis{std::string(video_id), std::string(model), kSampleFps, tracks, covered};
  return stored_record::write(analysis_path(video_id), analysis);
}

}  // namespace pipeline::active_speaker
