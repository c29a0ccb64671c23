#pragma once
// Speech recognition in the shape of a whisper-style recogniser: a context
// made from a model, a recognition state, one full transcription of 16 kHz
// mono float samples with the recogniser's parameters, progress and abort
// callbacks, and the result as segments of tokens with times (10 ms units)
// and probabilities, plus the detected language.
//
// Built on pocketsphinx (English only). Its words become tokens whose text
// starts with a space; its fillers (silence, breath, noise, utterance edges)
// become special tokens written in square brackets such as "[_SIL_]". A
// token's probability is the posterior of its word in the decoder's lattice.
// Times come from the decoder's own alignment, so there is no separate
// warped time (t_dtw is always -1).
//
// Long audio is cut into pieces at its quietest moments near every
// `kPieceSeconds` as it is read, so only the pieces being heard are in
// memory. `n_threads` workers each load a decoder (side by side) and take the
// next piece as they come free; their results are stitched in order with
// absolute times. Every piece is heard from the state its decoder had when
// it was loaded, so the words and their times do not depend on the thread
// count or on which worker took which piece.
//
// Parameters pocketsphinx has no equivalent for (GPU, flash attention,
// warped token times, temperatures and thresholds, text context, blank and
// non-speech suppression) are accepted and ignored.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace platform::speech {

inline constexpr int kSampleRate = 16000;
inline constexpr double kPieceSeconds = 20.0;

struct ContextParams {
  bool use_gpu = true;               // ignored: CPU only
  bool flash_attn = false;           // ignored
  int gpu_device = 0;                // ignored
  bool dtw_token_timestamps = false; // ignored: times come from the alignment
  int dtw_n_top = -1;                // ignored
  std::size_t dtw_mem_size = 0;      // ignored
};

// The decoder's search settings. Wider beams, other language weights, no
// flat pass or no frame limit bought no recall on synthetic speech and cost
// up to twice the time, so these are the model's own values.
struct DecoderSettings {
  double beam = 1e-48;
  double wbeam = 7e-29;
  double pbeam = 1e-48;
  double lw = 6.5;
  double fwdflatlw = 8.5;
  double bestpathlw = 9.5;
  int maxhmmpf = 30000;
  bool fwdflat = true;
};

// The files one decoder loads.
struct Model {
  std::filesystem::path acoustic;    // the acoustic model folder
  std::filesystem::path language;    // n-gram language model
  std::filesystem::path dictionary;  // pronunciations
  DecoderSettings settings;
};

// Debian's US English model ("pocketsphinx-en-us").
Model debian_model();

// The model to load for `path`: a model folder there (holding "mdef", one
// "*.lm.bin" and one "*.dict") when it exists, Debian's model when nothing is
// there. Any other file there cannot be read by this recogniser: an error.
error::Result<Model> resolve_model(const std::filesystem::path& path);

struct Context {
  Model model;
  double piece_seconds = kPieceSeconds;  // length of the pieces recognised in parallel
};

// Checks the model's files; the decoders themselves load in `full`.
error::Result<std::shared_ptr<const Context>> init_from_file(const std::filesystem::path& path,
                                                              const ContextParams& params);

struct FullParams {
  int n_threads = 1;
  int best_of = 1;                  // greedy: one hypothesis
  int n_max_text_ctx = 16384;       // ignored
  std::string language = "en";      // "en" or "auto"; the model knows English only
  bool translate = false;           // ignored
  bool print_special = false, print_progress = false, print_realtime = false, print_timestamps = false;
  bool token_timestamps = true;     // always on
  bool suppress_blank = true;       // ignored
  bool suppress_nst = false;        // ignored
  float temperature = 0.0f, temperature_inc = 0.2f;                             // ignored
  float entropy_thold = 2.4f, logprob_thold = -1.0f, no_speech_thold = 0.6f;    // ignored
  std::function<void(int percent)> progress;  // 0..100, from any worker thread
  std::function<bool()> abort;                // true stops the recognition
};

FullParams full_default_params();

struct Token {
  std::string text;         // " word" starts a word; "[...]" is a special token
  std::int64_t t0 = 0;      // 10 ms units from the start of the audio
  std::int64_t t1 = 0;
  std::int64_t t_dtw = -1;  // never known here
  float p = 0.0f;
};

struct Segment {
  std::string text;
  std::int64_t t0 = 0;
  std::int64_t t1 = 0;
  std::vector<Token> tokens;
};

struct Recognition {
  std::vector<Segment> segments;
  int lang_id = 0;
};

// The recogniser's full lower-case English name of a language id; empty for
// an unknown id.
std::string lang_str_full(int lang_id);

// Recognises all samples. Fails with the decoder's words, with "aborted" when
// `abort` said so, and with "no samples" for empty input.
error::Result<Recognition> full(const Context& context, const FullParams& params, std::span<const float> samples);

// Mono samples read in order: fills `out` from its front and returns how
// many it wrote, 0 only at the end.
using SampleSource = std::function<error::Result<std::size_t>(std::span<float> out)>;

// `full` over samples read from `read` piece by piece; `total_samples` (how
// many it will give) scales the progress. A read error fails the call.
error::Result<Recognition> full_streamed(const Context& context, const FullParams& params, std::uint64_t total_samples,
                                         const SampleSource& read);

// The cut points (sample indices, ascending, excluding 0 and the end) that
// split `samples` into pieces of about `piece_seconds`, each at the quietest
// 10 ms of the last few seconds before its target length.
std::vector<std::size_t> piece_boundaries(std::span<const float> samples, double piece_seconds);

}  // namespace platform::speech
