#pragma once
// whisper.cpp through its C API. The model is loaded once without a state;
// every worker makes its own recognition state over it and takes the next
// piece of the audio as it comes free. A piece of any length is heard
// window by window (30 s each, the model's), each window beginning where the
// decoder's last timestamp in the one before ended, and on its own, with no
// text of earlier windows or pieces as a
// prompt and (setup patches whisper.cpp so) sampling afresh when it is heard
// again at a raised temperature, so the words do not depend on the worker
// count or on which worker took which piece. Decoding is greedy with fixed
// parameters; token times come from the recogniser and from dynamic time
// warping over the alignment heads of the model that was loaded.
//
// The results are the recogniser's own segments and tokens (times in 10 ms
// units from the start of the whole audio); every failure is a Transcribe
// error. Only this file and vad.cpp see whisper.cpp's headers.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "pipeline/transcribe/models.hpp"
#include "platform/speech.hpp"

namespace pipeline::transcribe::recogniser {

struct Model;

// "failed to load model: {}" with the library's words; "failed to load
// model: aborted" when `abort` turned true during the load (it is asked
// before every tensor is read).
error::Result<std::shared_ptr<const Model>> load(const models::SpeechModel& model, bool use_gpu,
                                                 const std::function<bool()>& abort);

// Whether whisper.cpp has a graphics device to run on: this build carries
// ggml's CPU back end only, so a request for the GPU runs on the CPU.
bool has_gpu();

// A stretch of the samples to recognise: [start, end).
struct Piece {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Piece&) const = default;
};

struct Options {
  std::size_t workers = 1;
  int threads_per_worker = 1;
  std::function<void(double)> progress;  // fraction of the pieces' samples heard, rising
  std::function<bool()> abort;           // true stops the recognition
  // Places, spread over the pieces, whose windows an English-only model
  // also checks for speech in another language (below), over the encoding
  // it made for their words; 0: none.
  std::size_t language_checks = 0;
};

struct Result {
  std::vector<platform::speech::Segment> segments;  // in time order
  std::string language;                              // full lower-case English name; empty when none
  // An English-only model heard another language in most of the pieces it
  // checked: its words are then English guesses at foreign speech.
  bool not_english = false;
  // What the recognition cost: pieces heard, the windows they were heard
  // in, the library's passes of the encoder over a window (a multilingual
  // model tells a piece's language from its first window's pass), and
  // windows checked for another language.
  std::size_t pieces = 0;
  std::size_t windows = 0;
  std::size_t encoder_passes = 0;
  std::size_t language_checks = 0;
};

// How another language is told apart: Whisper's English-only models learnt
// to write "(speaking in foreign language)" for speech they were not taught
// to transcribe. A checked piece counts as foreign when the log probability
// the model gives that whole line (and the end of the text) is above -9.5:
// measured -13.7 to -25 on recorded English (read books, spoken channel
// names and numbers, with music or noise beneath), -10.9 to -18.8 on
// espeak-ng's five English voices, and -3.9 to -8.4 on espeak-ng's German,
// Dutch, French, Spanish, Italian, Polish, Portuguese, Romanian, Russian,
// Swedish, Czech, Turkish, Hungarian, Finnish, Hindi, Japanese, Cantonese
// and Arabic voices. A window of less than a second of audio is not checked.
inline constexpr double kForeignSpeechThreshold = -9.5;

// Recognises every piece. "transcription failed: {}" when the library fails
// or the recognition is aborted; "failed to create state: {}" when a worker
// cannot make its state.
error::Result<Result> recognise(const Model& model, std::span<const float> samples, std::span<const Piece> pieces,
                                const Options& options);

}  // namespace pipeline::transcribe::recogniser
