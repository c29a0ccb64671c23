#pragma once
// Speech recognition of one WAV file into a `Transcript`: the samples read
// and mixed to mono, the speech cut into pieces at its pauses and recognised
// by whisper.cpp (recogniser.hpp, vad.hpp) with fixed decoding parameters,
// timed words built from the recogniser's tokens, and runs of repeated
// segments collapsed. Every failure is a Transcribe error.
//
// The model (models.hpp): the user's large model when it is in the models
// folder, else the built-in English one. When whisper.cpp cannot run here
// (a processor without the instructions it was built for, or no model that
// loads), pocketsphinx's US English model hears the whole file instead and
// the log says why once. A transcript comes whole from one model and names it.
//
// The recogniser hears 16 kHz mono audio, the speech WAV that extract_audio
// writes. A file at another rate, or in an encoding the reader does not
// take, is refused with a text naming what it holds, rather than being heard
// at the wrong speed.
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "pipeline/transcribe/model.hpp"
#include "pipeline/transcribe/models.hpp"
#include "platform/speech.hpp"

namespace pipeline::transcribe::whisper {

using ProgressFn = std::function<void(double)>;

// Mono samples of a 16 kHz WAV: integers divided by 2^(bits - 1), floats as
// they are, several channels averaged per frame (a last, incomplete frame
// from the samples it has). "failed to open WAV: {}" when unreadable.
error::Result<std::vector<float>> read_speech_samples(const std::filesystem::path& wav_path);

error::Result<Transcript> transcribe_wav(const std::filesystem::path& model_path, const std::filesystem::path& wav_path,
                                         const ProgressFn& progress);

// What a recognition runs on, as transcribe_wav finds it.
struct Setup {
  models::SpeechModel model;
  std::string missing_cpu;  // the processor features whisper.cpp lacks here; empty when none
  bool use_gpu = true;
};

// transcribe_wav's work once the samples are read.
error::Result<Transcript> transcribe_samples(const Setup& setup, std::span<const float> samples,
                                             const ProgressFn& progress);

// The words of one recognised segment, their times repaired so that they
// follow each other and last at least 10 ms. A token of punctuation only
// joins its word's text and leaves its times and the next word's start alone.
std::vector<WordTimestamp> build_words(const platform::speech::Segment& segment);

// Runs of 3 or more consecutive segments with the same text (white space and
// letter case aside) are replaced by their first.
std::vector<Segment> collapse_repeats(std::vector<Segment> segments);

}  // namespace pipeline::transcribe::whisper
