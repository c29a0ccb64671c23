#pragma once
// The speaker timeline: for time windows of a video, which person the camera
// shows from which moment on. It opens with the person visible longest in
// the windows, then switches to whoever is confidently speaking (a score
// above 0.55 within 400 ms of a 250 ms step) for at least 500 ms, from where
// that voice began, and at most once every 2 s, so that the camera neither
// jumps on a short interjection nor cuts back and forth. Computed on demand,
// never stored.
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
inline constexpr std::int64_t kConfirmMs = 500;  // a voice shorter than this never moves the camera
inline constexpr std::int64_t kHoldMs = 2000;    // the least time between two switches

// Empty exactly when no face track is visible for a positive time inside the windows.
std::vector<SpeakerTimelineEntry> speaker_timeline(const std::vector<Window>& windows,
                                                   const faces::FaceAnalysis& faces,
                                                   const std::optional<SpeakerAnalysis>& speaker);

// The command's body: one window over the video's stored analyses; [] when
// the video has no faces.json, at most one entry without active_speaker.json.
error::Result<std::vector<SpeakerTimelineEntry>> get_speaker_timeline(std::string_view video_id,
                                                                      std::int64_t start_ms, std::int64_t end_ms);

}  // namespace pipeline::active_speaker
