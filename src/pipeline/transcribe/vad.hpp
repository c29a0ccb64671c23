#pragma once
// Where the speech is, and the pieces the recogniser hears. Silero's voice
// activity model (through whisper.cpp) finds the stretches of speech; the
// pieces then join neighbouring stretches up to the recogniser's window and
// cut only in the pauses between them, so no word is split and silence
// between pieces is not heard at all. A stretch of speech longer than a
// window without a pause is cut at its quietest 10 ms near the window's end.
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
// The recogniser hears at most 30 s at once; a little is kept back so a
// piece's padding never spills past the window.
inline constexpr std::size_t kMaxPieceSamples = 29 * kSampleRate;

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

// Pieces of at most `max_samples`, each a run of whole spans (a span longer
// than that is cut first at its quietest 10 ms in the last third of a window).
std::vector<recogniser::Piece> cut_pieces(std::span<const Span> spans, std::span<const float> samples,
                                          std::size_t max_samples = kMaxPieceSamples);

}  // namespace pipeline::transcribe::vad
