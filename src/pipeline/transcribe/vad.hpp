#pragma once
// Where the speech is, and the stretches the recogniser hears. Silero's
// voice activity model (through whisper.cpp) finds the stretches of speech;
// the audio is then cut, only in the pauses between them, into one stretch
// a worker holding about the same speech time, and the recogniser moves
// through each stretch window by window (a window begins where the decoder's
// last timestamp in the one before ended, so no word is lost at a window's
// end and no window is heard twice). A pause longer than kLongPause is not
// heard at all: the stretch ends before it and another begins after it.
//
// (whisper.cpp's own voice-activity mode joins the stretches into one
// stream and was seen to skip whole sentences; it is not used.)
#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "pipeline/transcribe/recogniser.hpp"

namespace pipeline::transcribe::vad {

inline constexpr std::size_t kSampleRate = 16000;
inline constexpr std::size_t kLongPause = 10 * kSampleRate;
// A stretch holds about this much speech at least, when there is that much.
inline constexpr std::size_t kStretchSpeech = 30 * kSampleRate;
// Without the voice-activity model the audio is cut at its quietest moments,
// at most this far apart.
inline constexpr std::size_t kQuietCutSamples = 29 * kSampleRate;

struct Span {
  std::size_t start = 0;  // samples, [start, end)
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

// The audio is searched for speech a minute at a time.
inline constexpr std::size_t kVadBlockSamples = 60 * kSampleRate;

// The stretches of speech, padded a little and in order, found by up to
// `workers` threads a block each. "failed to load model: {}" when the model
// cannot be loaded; "transcription failed: {}" when the detection fails,
// "transcription failed: aborted" when `abort` says so (it is asked before
// each block and, within a block, before each 32 ms chunk).
error::Result<std::vector<Span>> speech_spans(const std::filesystem::path& model, std::span<const float> samples,
                                              std::size_t workers, const std::function<bool()>& abort);

// Stretches for `workers` workers (fewer when the speech is shorter than
// kStretchSpeech a worker), each a run of whole spans from the first one's
// start to the last one's end: cut in the pause whose speech before it lies
// nearest each stretch's share of the whole speech, and in every pause
// longer than kLongPause.
std::vector<recogniser::Piece> cut_stretches(std::span<const Span> spans, std::size_t workers);

// The whole audio as spans that touch, cut at its quietest 10 ms in the last
// third of every kQuietCutSamples: where to cut when no pauses are known.
std::vector<Span> quiet_spans(std::span<const float> samples);

}  // namespace pipeline::transcribe::vad
