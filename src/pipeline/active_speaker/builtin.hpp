#pragma once
// The built-in speaking scorer, used when the model file ("lr_asd.onnx") is
// absent. It fills the same per-frame scores as the model, for the same
// frames (two or more faces in speech), from two cues:
//
// - Voice owners. Each diarised voice is tied to the person who is on screen
//   alone most while that voice talks (close-ups, one-person shots). Where
//   the voice's owner is visible, the owner's face scores high and every other
//   face low, in wide shots too.
// - The mouth. Where no owner is known (or the owner is not in the picture),
//   a face scores by how much its mouth moves against the rest of the face,
//   and how that movement follows the changes in loudness of the voice, over
//   about a second around the frame. A still mouth or a silent stretch
//   scores low.
//
// Where neither cue speaks for anyone (a voice-over over still faces), every
// face stays below the timeline's confidence and the camera keeps its person.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "config/artifacts.hpp"
#include "pipeline/faces/model.hpp"

namespace pipeline::active_speaker::builtin {

// Names the scorer in active_speaker.json's "model" field. A new name whenever
// what it finds changes, so that analyses by an earlier one are made again.
inline constexpr std::string_view kModelId = "mouth-motion-voice-owner-1";

// What the file names: kModelId, joined by "+" to the "model" of the
// diarisation whose voices it used. Scores made before there were voices, or
// with another diarisation's, are then made again (the voices' owners are in
// the scores).
std::string scorer_name(std::optional<std::string_view> voices_model);

inline constexpr float kOwnerScore = 0.9f;      // the visible owner of the voice that talks
inline constexpr float kOtherScore = 0.1f;      // another face while that owner is visible
inline constexpr std::int64_t kMinAloneMs = 1000;  // a voice needs this long with one face alone
inline constexpr float kOwnerShare = 0.6f;      // and that face's share of its alone time

struct VoiceSpan {
  std::int64_t start_ms = 0, end_ms = 0;
  std::uint64_t voice = 0;  // diarize.json's speaker number, from 1
  bool operator==(const VoiceSpan&) const = default;
};

struct TrackSpan {
  std::uint64_t track_id = 0, person_id = 0;
  std::int64_t first_ms = 0, last_ms = 0;
};

// What the scorer knows of the whole video; read-only while scoring.
struct Cues {
  std::vector<VoiceSpan> voices;               // ascending start, each with its voice
  std::map<std::uint64_t, std::uint64_t> owners;  // voice → person
  std::vector<TrackSpan> tracks;               // face tracks with at least two path points
};

// The diarised segments that have a speaker, ascending by start.
std::vector<VoiceSpan> voice_spans(const std::vector<config::artifacts::SegmentSpeaker>& segments);

// Each voice's owner: the person alone on screen longest while it talks, when
// that is at least kMinAloneMs and kOwnerShare of the voice's alone time.
std::map<std::uint64_t, std::uint64_t> voice_owners(const std::vector<faces::FaceTrack>& tracks,
                                                    const std::vector<VoiceSpan>& voices);

Cues make_cues(const std::vector<faces::FaceTrack>& tracks,
               const std::vector<config::artifacts::SegmentSpeaker>& segments);

// Mouth cue, one score per crop: the crops are one face's consecutive frames
// at 25 per second (112 × 112 grey, the box widened by 40%), the audio four
// MFCC rows of 13 per frame (the first value of a row its log energy).
std::vector<float> mouth_scores(std::span<const std::vector<std::uint8_t>> crops, std::span<const float> audio_rows);

// One score per frame of the face track: the owner cue where it knows the
// voice and its owner is visible, else the mouth cue.
std::vector<float> frame_scores(const Cues& cues, std::uint64_t track_id, std::span<const std::int64_t> frame_ms,
                                std::span<const std::vector<std::uint8_t>> crops, std::span<const float> audio_rows);

}  // namespace pipeline::active_speaker::builtin
