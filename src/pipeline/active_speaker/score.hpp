#pragma once
// Active-speaker scoring: the ranges to score cut into frame pieces at 25
// frames per second, scored by a pool of workers that each own a model
// session and take whole pieces from a shared counter, and merged back in
// piece order into one speaker track per face track with its mean score.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "pipeline/active_speaker/asd.hpp"
#include "pipeline/active_speaker/audio.hpp"
#include "pipeline/active_speaker/builtin.hpp"
#include "pipeline/active_speaker/records.hpp"
#include "pipeline/coverage.hpp"
#include "pipeline/faces/model.hpp"

namespace pipeline::active_speaker {

using ProgressFn = std::function<void(double)>;
using SpeechWindows = std::vector<std::pair<std::int64_t, std::int64_t>>;

struct AsdSettings {
  std::uint64_t batch_frames = 250;
  std::uint64_t speech_pad_ms = 200;
  std::uint64_t speech_gap_ms = 300;
  float sample_fps = 25.0f;
  std::uint32_t frame_size = 256;
  float box_margin = 0.4f;
  std::int64_t input_offset_ms = 0;  // where the video's timeline begins in the file read
  std::uint32_t decoder_threads = 0;  // each crop decoder's; 0: ffmpeg's own count
};

// One face track's scoring state within a piece.
struct TrackWork {
  std::vector<std::vector<std::uint8_t>> pending;  // 112 × 112 grey crops
  std::vector<std::int64_t> pending_ms;            // their frame times
  const std::vector<faces::PathPoint>* path = nullptr;
  std::uint64_t id = 0;
  std::int64_t first_ms = 0;
  std::int64_t last_ms = 0;
};

using TrackScores = std::map<std::uint64_t, std::vector<SpeakerScore>>;

// A run of frames one worker scores with one decode.
struct Piece {
  std::int64_t start_ms = 0;
  std::uint64_t frame_count = 0;
};

// What scores a batch: the model's session, or the built-in scorer's cues
// when the model file is absent.
struct Scorer {
  asd::AsdSession* session = nullptr;
  const builtin::Cues* cues = nullptr;
};

// What the crop reader and the batch scorer of one piece work with.
struct ScoringContext {
  std::vector<TrackWork>* work = nullptr;
  const std::optional<SpeechWindows>* speech = nullptr;
  Scorer scorer;
  const audio::FeatureSet* features = nullptr;
  TrackScores* scores = nullptr;
  std::atomic<std::uint64_t>* done = nullptr;
  std::uint64_t total = 0;
  const ProgressFn* progress = nullptr;
};

// One speaker track per face track, in order. `ranges` absent: the whole
// proxy (with a duration of 0 or less). A non-finite model score fails the
// call, naming the face track, so it is never stored. With `cues` the
// built-in scorer scores and no model is opened.
error::Result<std::vector<SpeakerTrack>> score_ranges(const std::filesystem::path& model,
                                                      const std::vector<faces::FaceTrack>& tracks,
                                                      const std::filesystem::path& proxy,
                                                      const audio::FeatureSet& features, std::int64_t duration_ms,
                                                      const std::optional<std::vector<TimeRange>>& ranges,
                                                      const std::optional<SpeechWindows>& speech_spans,
                                                      const AsdSettings& settings, const ProgressFn& progress,
                                                      const builtin::Cues* cues = nullptr);

// Face tracks with at least two path points whose path overlaps [start, end].
std::vector<TrackWork> tracks_in_range(const std::vector<faces::FaceTrack>& tracks, std::int64_t start_ms,
                                       std::int64_t end_ms);

// Scores the track's pending crops and empties its pending lists.
error::Result<void> score_batch(TrackWork& work, const Scorer& scorer, const audio::FeatureSet& features,
                                TrackScores& scores);

void push_score(TrackScores& scores, std::uint64_t track_id, std::int64_t ts_ms, float speaking);

// One piece (none: the whole proxy), its first frame on the sampling grid.
error::Result<TrackScores> score_range(const Scorer& scorer, const audio::FeatureSet& features,
                                       const std::optional<SpeechWindows>& speech, const std::filesystem::path& proxy,
                                       const std::optional<Piece>& piece, std::uint64_t first_frame,
                                       const std::vector<faces::FaceTrack>& tracks, const AsdSettings& settings,
                                       std::atomic<std::uint64_t>& done, std::uint64_t total,
                                       const ProgressFn& progress);

// The time of frame n, on the same grid as the face samples.
using faces::frame_time_ms;

// Workers for the given time to score (one per 30 s, capped by the CPU
// budget and the calibrated count; BROLVEK_ASD_WORKERS wins; without a
// calibrated count at most 3 when the sessions run on a GPU). The built-in
// scorer opens no session: its count never asks about the GPU.
std::size_t worker_count(const std::filesystem::path& model, std::int64_t score_ms, bool builtin = false);

}  // namespace pipeline::active_speaker
