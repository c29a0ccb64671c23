#include "pipeline/transcribe/whisper.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

#include "config/cancel.hpp"
#include "config/ort.hpp"
#include "error/text.hpp"
#include "config/parallel.hpp"
#include "error/try.hpp"
#include "pipeline/transcribe/recogniser.hpp"
#include "pipeline/transcribe/vad.hpp"
#include "pipeline/transcribe/word_times.hpp"
#include "pipeline/transcribe/text.hpp"
#include "platform/wav.hpp"
#include "store/text.hpp"

namespace pipeline::transcribe::whisper {

namespace {

namespace speech = platform::speech;

error::AppError failure(std::string_view what, std::string_view why) {
  return error::transcribe(fmt::format("{}: {}", what, why));
}

bool is_utf8(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    const auto cp = error::text::decode(s, at);
    if (!cp.valid) return false;
    at += cp.size;
  }
  return true;
}

// Bytes that are not UTF-8 become U+FFFD.
std::string lossy(std::string_view s) {
  std::string out;
  for (std::size_t at = 0; at < s.size();) {
    const auto cp = error::text::decode(s, at);
    if (cp.valid) out.append(s.substr(at, cp.size));
    else out.append("\xEF\xBF\xBD");
    at += cp.size;
  }
  return out;
}

// One line in the log the first time a reason comes up, not once per job.
void log_once(const std::string& line) {
  static std::mutex mutex;
  static std::set<std::string> said;
  std::lock_guard lock(mutex);
  if (said.insert(line).second) fmt::print(stderr, "{}\n", line);
}

speech::FullParams pocketsphinx_params(const ProgressFn& progress) {
  speech::FullParams p = speech::full_default_params();
  p.best_of = 1;
  p.n_threads = static_cast<int>(config::parallel::cpu_budget_threads());
  p.n_max_text_ctx = 0;
  p.language = "auto";
  p.translate = false;
  p.print_special = p.print_progress = p.print_realtime = p.print_timestamps = false;
  p.token_timestamps = true;
  p.suppress_blank = true;
  p.suppress_nst = true;
  p.progress = [progress](int percent) {
    if (progress) progress(percent / 100.0);
  };
  p.abort = [] { return config::cancel::is_cancelled(); };
  return p;
}

// What a transcription runs on: a whisper.cpp model, or pocketsphinx.
struct Engine {
  std::shared_ptr<const recogniser::Model> whisper;  // none: pocketsphinx
  models::SpeechModel model;
  std::string_view name;
};

constexpr std::string_view kFallbackLine = "; recognising with pocketsphinx's US English model instead";

error::Result<Engine> open_engine(const Setup& setup) {
  if (!setup.missing_cpu.empty()) {
    log_once(fmt::format("speech: this processor lacks {}, which the whisper.cpp recogniser needs{}", setup.missing_cpu,
                         kFallbackLine));
    return Engine{nullptr, setup.model, models::kFallbackModelName};
  }
  const auto cancelled = [] { return config::cancel::is_cancelled(); };
  auto loaded = recogniser::load(setup.model, setup.use_gpu, cancelled);
  // A load stopped by a cancel is the cancel, not a reason to try another model.
  if (!loaded && cancelled()) return error::fail(loaded.error());
  auto model = setup.model;
  if (!loaded && model.name != models::kBuiltinModelName) {
    log_once(fmt::format("speech: {} could not be loaded ({}); recognising with the built-in English model instead",
                         model.path.filename().string(), loaded.error().text));
    model = models::builtin();
    loaded = recogniser::load(model, setup.use_gpu, cancelled);
    if (!loaded && cancelled()) return error::fail(loaded.error());
  }
  if (!loaded) {
    log_once(fmt::format("speech: the built-in English model could not be loaded ({}){}", loaded.error().text,
                         kFallbackLine));
    return Engine{nullptr, model, models::kFallbackModelName};
  }
  fmt::print(stderr, "whisper: transcribing with {} backend\n", setup.use_gpu && recogniser::has_gpu() ? "GPU" : "CPU");
  return Engine{std::move(*loaded), model, model.name};
}

// Pieces an English-only model checks for another language: a video in
// another language is told by most of them, English with a foreign quote in
// one piece is not.
constexpr std::size_t kLanguageChecks = 3;

// Workers and threads for the CPU budget. The small model runs one thread a
// worker: a worker's threads meet at every step of the model, and when the
// machine is busy (the preview is encoded beside the transcription) those
// meetings made three two-thread workers four to seven times slower than
// seven single-thread ones. The large one keeps to two workers for memory.
recogniser::Options whisper_options(const models::SpeechModel& model, const ProgressFn& progress) {
  const auto budget = std::max<std::size_t>(config::parallel::cpu_budget_threads(), 1);
  recogniser::Options options;
  options.threads_per_worker = 1;
  options.workers = budget;
  if (model.kind == models::Kind::LargeV3Turbo) {
    options.workers = std::min<std::size_t>(options.workers, 2);
    options.threads_per_worker = static_cast<int>(std::max<std::size_t>(budget / options.workers, 1));
  }
  options.progress = progress;
  options.abort = [] { return config::cancel::is_cancelled(); };
  if (model.english_only) options.language_checks = kLanguageChecks;
  return options;
}

// The stretches to hear, one a worker: cut at pauses the voice-activity model
// finds, or, when it cannot be loaded, at the quietest moments of the audio.
error::Result<std::vector<recogniser::Piece>> speech_stretches(std::span<const float> samples, std::size_t workers) {
  auto spans = vad::speech_spans(models::builtin_file(models::kVadModelFile), samples,
                                 config::parallel::cpu_budget_threads(), [] { return config::cancel::is_cancelled(); });
  if (!spans && config::cancel::is_cancelled()) return error::fail(spans.error());
  if (!spans) {
    log_once(fmt::format("speech: the voice-activity model could not be used ({}); cutting at quiet moments instead",
                         spans.error().text));
    return vad::cut_stretches(vad::quiet_spans(samples), workers);
  }
  return vad::cut_stretches(*spans, workers);
}

// What the recognition cost, one line a transcription: the encoder's passes
// are most of the work.
void log_cost(const recogniser::Result& heard, std::size_t samples) {
  const double per_piece =
      heard.pieces ? static_cast<double>(heard.encoder_passes) / static_cast<double>(heard.pieces) : 0.0;
  fmt::print(stderr,
             "speech: {:.0f} s of audio in {} pieces, {} encoder passes ({:.2f} a piece), {} windows checked for "
             "another language\n",
             static_cast<double>(samples) / speech::kSampleRate, heard.pieces, heard.encoder_passes, per_piece,
             heard.language_checks);
}

error::Result<recogniser::Result> recognise_with_whisper(const Engine& engine, std::span<const float> samples,
                                                         const ProgressFn& progress) {
  const auto options = whisper_options(engine.model, progress);
  BROLVEK_TRY(stretches, speech_stretches(samples, options.workers));
  BROLVEK_TRY(heard, recogniser::recognise(*engine.whisper, samples, *stretches, options));
  log_cost(*heard, samples.size());
  if (engine.model.english_only) heard->language = heard->not_english ? "" : "english";
  if (progress) progress(1.0);
  return heard;
}

error::Result<recogniser::Result> recognise_with_pocketsphinx(std::span<const float> samples,
                                                              const ProgressFn& progress) {
  auto context = speech::init_from_file({}, speech::ContextParams{});  // Debian's model
  if (!context) return error::fail(failure("failed to load model", context.error().text));
  auto recognised = speech::full(**context, pocketsphinx_params(progress), samples);
  if (!recognised) return error::fail(failure("transcription failed", recognised.error().text));
  recogniser::Result out;
  out.segments = std::move(recognised->segments);
  out.language = speech::lang_str_full(recognised->lang_id);
  return out;
}

// The lower of two probabilities; a NaN never wins.
float lower_probability(float a, float b) {
  if (std::isnan(b)) return a;
  if (std::isnan(a)) return b;
  return std::min(a, b);
}

// Collapsed white space, lower case: how repeats are compared.
std::string normalised(std::string_view s) {
  std::string joined;
  for (auto piece : text::split_on_space(s)) {
    if (!joined.empty()) joined += ' ';
    joined.append(piece);
  }
  return store::text::lower(joined);
}

}  // namespace

namespace {

// A 16 kHz WAV and the number of mono samples it holds.
struct SpeechWav {
  std::shared_ptr<platform::wav::Reader> reader;
  std::uint64_t mono_samples = 0;
};

error::Result<SpeechWav> open_speech_wav(const std::filesystem::path& wav_path) {
  auto reader = platform::wav::Reader::open(wav_path);
  if (!reader) return error::fail(failure("failed to open WAV", reader.error().text));
  const auto& layout = reader->layout();
  if (layout.sample_rate != speech::kSampleRate)
    return error::fail(failure("failed to open WAV",
                               fmt::format("sample rate {} Hz, expected {} Hz", layout.sample_rate, speech::kSampleRate)));
  const std::uint64_t channels = layout.channels;
  const std::uint64_t mono = (reader->total_samples() + channels - 1) / channels;
  return SpeechWav{std::make_shared<platform::wav::Reader>(std::move(*reader)), mono};
}

// The file's samples block by block, several channels averaged per frame (a
// last, incomplete frame from the samples it has).
speech::SampleSource mono_source(std::shared_ptr<platform::wav::Reader> reader) {
  const std::size_t channels = reader->layout().channels;
  return [reader, channels, interleaved = std::vector<float>()](std::span<float> out) mutable
         -> error::Result<std::size_t> {
    if (channels == 1) return reader->read_floats(out);
    interleaved.resize(out.size() * channels);
    const std::size_t got = reader->read_floats(interleaved);
    std::size_t n = 0;
    for (std::size_t at = 0; at < got; at += channels) {
      const std::size_t frame = std::min(channels, got - at);
      float sum = 0;
      for (std::size_t c = 0; c < frame; ++c) sum += interleaved[at + c];
      out[n++] = sum / static_cast<float>(frame);
    }
    return n;
  };
}

}  // namespace

error::Result<std::vector<float>> read_speech_samples(const std::filesystem::path& wav_path) {
  BROLVEK_TRY(wav, open_speech_wav(wav_path));
  std::vector<float> samples(wav->mono_samples);
  auto read = mono_source(wav->reader);
  BROLVEK_TRY(got, read(samples));
  samples.resize(*got);
  return samples;
}

std::vector<WordTimestamp> build_words(const speech::Segment& segment) {
  std::vector<WordTimestamp> words;
  std::int64_t cursor = segment.t0;
  for (const auto& token : segment.tokens) {
    const std::string text = lossy(token.text);
    const std::string trimmed(store::text::trim(text));
    if (trimmed.empty() || trimmed.starts_with("[")) continue;
    std::int64_t start = 0, end = 0;
    if (!text::has_letter_or_digit(trimmed)) {
      // Punctuation is written where the speech stops, and the aligner puts
      // a full stop's time in the pause after the word (a second and more
      // past the word's sound): it takes no time of its own.
      start = end = cursor;
    } else if (token.t_dtw >= 0) {
      start = cursor;
      end = std::max(token.t_dtw, cursor);
    } else {
      start = std::max(token.t0, cursor);
      end = std::max(token.t1, token.t0);
    }
    if (words.empty() || text::starts_with_space(text)) {
      words.push_back(WordTimestamp{trimmed, start * 10, end * 10, token.p});
    } else {
      auto& last = words.back();
      last.word += trimmed;
      last.end_ms = std::max(last.end_ms, end * 10);
      last.probability = lower_probability(last.probability, token.p);
    }
    cursor = std::max(cursor, end);
  }
  std::int64_t bound = std::numeric_limits<std::int64_t>::min();
  for (auto& word : words) {
    word.start_ms = std::max(word.start_ms, bound);
    word.end_ms = std::max(word.end_ms, word.start_ms + 10);
    bound = word.end_ms;
  }
  return words;
}

std::vector<Segment> collapse_repeats(std::vector<Segment> segments) {
  if (segments.size() < 3) return segments;
  std::vector<Segment> out;
  std::size_t run_start = 0;
  std::string run_text = normalised(segments[0].text);
  auto close_run = [&](std::size_t end) {
    const std::size_t length = end - run_start;
    const std::size_t keep = length >= 3 ? 1 : length;
    for (std::size_t i = run_start; i < run_start + keep; ++i) out.push_back(std::move(segments[i]));
  };
  for (std::size_t i = 1; i < segments.size(); ++i) {
    std::string text = normalised(segments[i].text);
    if (text == run_text) continue;
    close_run(i);
    run_start = i;
    run_text = std::move(text);
  }
  close_run(segments.size());
  return out;
}

error::Result<Transcript> transcribe_wav(const std::filesystem::path& model_path, const std::filesystem::path& wav_path,
                                         const ProgressFn& progress) {
  BROLVEK_TRY(samples, read_speech_samples(wav_path));
  if (!is_utf8(model_path.string())) return error::fail(error::transcribe("model path contains invalid UTF-8"));
  Setup setup;
  setup.model = models::choose(model_path);
  setup.missing_cpu = models::missing_cpu_features();
  setup.use_gpu = !config::ort::env_flag("BROLVEK_TRANSCRIBE_DISABLE_GPU");
  return transcribe_samples(setup, *samples, progress);
}

error::Result<Transcript> transcribe_samples(const Setup& setup, std::span<const float> samples,
                                             const ProgressFn& progress) {
  if (samples.empty()) return error::fail(failure("transcription failed", "no samples"));
  BROLVEK_TRY(engine, open_engine(setup));
  BROLVEK_TRY(recognised, engine->whisper ? recognise_with_whisper(*engine, samples, progress)
                                          : recognise_with_pocketsphinx(samples, progress));
  Transcript transcript;
  transcript.model = std::string(engine->name);
  transcript.language = recognised->language.empty() ? "unknown" : recognised->language;
  if (recognised->not_english) {
    transcript.notice = std::string(kNotEnglish);
    log_once(fmt::format("speech: the built-in model hears English only and this speech does not sound like English; "
                         "{} in the models folder would hear its language", models::kLargeModelFile));
  }
  for (const auto& found : recognised->segments) {
    Segment segment;
    segment.text = std::string(store::text::trim(lossy(found.text)));
    segment.start_ms = found.t0 * 10;
    segment.end_ms = found.t1 * 10;
    segment.words = build_words(found);
    transcript.segments.push_back(std::move(segment));
  }
  if (engine->whisper) word_times::fit_to_sound(transcript.segments, samples);
  transcript.segments = collapse_repeats(std::move(transcript.segments));
  return transcript;
}

}  // namespace pipeline::transcribe::whisper
