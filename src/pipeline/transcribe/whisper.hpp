#pragma once
// Speech recognition of one WAV file into a `Transcript`: the samples read
// and mixed to mono, one full recognition with fixed decoding parameters,
// timed words built from the recogniser's tokens, and runs of repeated
// segments collapsed. Every failure is a Transcribe error.
//
// The recogniser hears 16 kHz mono audio, the speech WAV that extract_audio
// writes. A file at another rate, or in an encoding the reader does not
// take, is refused with a text naming what it holds, rather than being heard
// at the wrong speed.
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "pipeline/transcribe/model.hpp"
#include "platform/speech.hpp"

namespace pipeline::transcribe::whisper {

using ProgressFn = std::function<void(double)>;

// Mono samples of a 16 kHz WAV: integers divided by 2^(bits - 1), floats as
// they are, several channels averaged per frame (a last, incomplete frame
// from the samples it has). "failed to open WAV: {}" when unreadable.
error::Result<std::vector<float>> read_speech_samples(const std::filesystem::path& wav_path);

error::Result<Transcript> transcribe_wav(const std::filesystem::path& model_path, const std::filesystem::path& wav_path,
                                         const ProgressFn& progress);

// The words of one recognised segment, their times repaired so that they
// follow each other and last at least 10 ms.
std::vector<WordTimestamp> build_words(const platform::speech::Segment& segment);

// Runs of 3 or more consecutive segments with the same text (white space and
// letter case aside) are replaced by their first.
std::vector<Segment> collapse_repeats(std::vector<Segment> segments);

}  // namespace pipeline::transcribe::whisper
