#pragma once
// The speaker timeline: for time windows of a video, which person the camera
// shows from which moment on. It opens with the person visible longest in
// the windows, then every 250 ms switches to whoever is confidently speaking
// (a score above 0.55 within 400 ms of the step). Computed on demand, never
// stored.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "pipeline/active_speaker/records.hpp"
#include "pipeline/faces/model.hpp"

namespace pipeline::active_speaker {

struct Window {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

inline constexpr std::int64_t kStepMs = 250;
inline constexpr std::int64_t kReachMs = 400;
inline constexpr float kConfidentScore = 0.55f;

// Empty exactly when no face track is visible for a positive time inside the windows.
std::vector<SpeakerTimelineEntry> speaker_timeline(const std::vector<Window>& windows,
                                                   const faces::FaceAnalysis& faces,
                                                   const std::optional<SpeakerAnalysis>& speaker);

// The command's body: one window over the video's stored analyses; [] when
// the video has no faces.json, at most one entry without active_speaker.json.
error::Result<std::vector<SpeakerTimelineEntry>> get_speaker_timeline(std::string_view video_id,
                                                                      std::int64_t start_ms, std::int64_t end_ms);

}  // namespace pipeline::active_speaker
