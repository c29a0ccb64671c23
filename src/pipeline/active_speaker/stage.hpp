#pragma once
// The "active_speaker" stage: makes a video's "active_speaker.json" cover the
// requested ranges. Incremental like the face analysis: a face track that
// already has a speaker track is never scored again, a new face track is
// scored over the ranges this call deals with, and person identities are
// copied from faces.json on every call.
//
// Without the model file ("lr_asd.onnx") the built-in scorer (builtin.hpp)
// scores the same frames and names itself in the file's "model"; a stored
// analysis made by the other scorer is made again, so the model's arrival
// replaces the built-in scores.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "error/error.hpp"
#include "pipeline/active_speaker/records.hpp"
#include "pipeline/active_speaker/score.hpp"
#include "pipeline/faces/model.hpp"

namespace pipeline::active_speaker {

// True when the file was written, false when nothing changed.
error::Result<bool> ensure_active_speaker(std::string_view video_id, const std::filesystem::path& proxy,
                                          const std::filesystem::path& speech_wav,
                                          const std::vector<TimeRange>& requested, const ProgressFn& progress,
                                          std::int64_t input_offset_ms = 0);

// Sets each speaker track's person to that of the face track with its id
// (the later face track wins a repeated id).
void remap_person_ids(std::vector<SpeakerTrack>& tracks, const std::vector<faces::FaceTrack>& face_tracks);

// Remaps and writes only when a person changed; true when written.
error::Result<bool> refresh_person_ids(std::string_view video_id, std::vector<SpeakerTrack> tracks,
                                       const std::vector<TimeRange>& covered,
                                       const std::vector<faces::FaceTrack>& face_tracks,
                                       std::string_view model = kModelText);

// The stage arm's body over the job's analysis windows; true when skipped.
// `input_offset_ms`: where the video's timeline begins in the file read (the
// source's stretch read before its proxy is made); 0 for the proxy.
error::Result<bool> run_active_speaker_stage(db::Db& db, std::string_view video_id, std::string_view job_id,
                                             const std::filesystem::path& proxy,
                                             const std::filesystem::path& speech_wav, const ProgressFn& progress,
                                             std::int64_t input_offset_ms = 0);

}  // namespace pipeline::active_speaker
