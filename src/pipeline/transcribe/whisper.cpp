#include "pipeline/transcribe/whisper.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "config/cancel.hpp"
#include "error/text.hpp"
#include "pipeline/parallel.hpp"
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

void log_model_once(const std::filesystem::path& model_path) {
  static std::once_flag once;
  std::error_code ec;
  if (std::filesystem::exists(model_path, ec)) return;
  std::call_once(once, [&] {
    fmt::print(stderr, "speech: {} is not there; recognising with Debian's pocketsphinx US English model instead\n",
               model_path.filename().string());
  });
}

speech::FullParams decoding_params(const ProgressFn& progress) {
  speech::FullParams p = speech::full_default_params();
  p.best_of = 1;
  p.n_threads = static_cast<int>(pipeline::parallel::cpu_budget_threads());
  p.n_max_text_ctx = 0;
  p.language = "auto";
  p.translate = false;
  p.print_special = p.print_progress = p.print_realtime = p.print_timestamps = false;
  p.token_timestamps = true;
  p.suppress_blank = true;
  p.suppress_nst = true;
  p.temperature = 0.0f;
  p.temperature_inc = 0.2f;
  p.entropy_thold = 2.4f;
  p.logprob_thold = -1.0f;
  p.no_speech_thold = 0.6f;
  p.progress = [progress](int percent) {
    if (progress) progress(percent / 100.0);
  };
  p.abort = [] { return config::cancel::is_cancelled(); };
  return p;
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
  auto wav = open_speech_wav(wav_path);
  if (!wav) return error::fail(wav.error());
  std::vector<float> samples(wav->mono_samples);
  auto read = mono_source(wav->reader);
  auto got = read(samples);
  if (!got) return error::fail(got.error());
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
    if (token.t_dtw >= 0) {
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
  auto wav = open_speech_wav(wav_path);
  if (!wav) return error::fail(wav.error());
  if (!is_utf8(model_path.string())) return error::fail(error::transcribe("model path contains invalid UTF-8"));
  auto context = speech::init_from_file(model_path, speech::ContextParams{});
  if (!context) return error::fail(failure("failed to load model", context.error().text));
  log_model_once(model_path);
  fmt::print(stderr, "whisper: transcribing with CPU backend\n");

  // Read piece by piece as the workers need it: a long source is never held whole.
  if (wav->mono_samples == 0) return error::fail(failure("transcription failed", "no samples"));
  auto recognised =
      speech::full_streamed(**context, decoding_params(progress), wav->mono_samples, mono_source(wav->reader));
  if (!recognised) return error::fail(failure("transcription failed", recognised.error().text));

  Transcript transcript;
  const std::string language = speech::lang_str_full(recognised->lang_id);
  transcript.language = language.empty() ? "unknown" : language;
  for (const auto& found : recognised->segments) {
    Segment segment;
    segment.text = std::string(store::text::trim(lossy(found.text)));
    segment.start_ms = found.t0 * 10;
    segment.end_ms = found.t1 * 10;
    segment.words = build_words(found);
    transcript.segments.push_back(std::move(segment));
  }
  transcript.segments = collapse_repeats(std::move(transcript.segments));
  return transcript;
}

}  // namespace pipeline::transcribe::whisper
