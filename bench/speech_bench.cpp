// Speech recognition: the stage beside whisper.cpp's own greedy pass over the
// same audio with the same weights, workers and threads (CPU-seconds per
// audio second, wall time, encoder passes, in pairs close in time); word
// recall on recorded speech, clean and with noise or music beneath; speed
// and word recall on three minutes of recorded
// speech at one and eight workers against pocketsphinx
// (pocketsphinx_continuous on the same file), peak memory while a long file
// is transcribed, how soon a cancelled recognition returns (the whole of it,
// and each of its parts cancelled partway in), speed on a long
// espeak-ng track at the CPU budget, and the extract-audio and peaks stages
// against bare ffmpeg doing the same extraction. Long fixtures come from bench/speech.sh (env
// BROLVEK_BENCH_SPEECH, BROLVEK_BENCH_MEDIA, BROLVEK_BENCH_LONG); a benchmark
// without its file is skipped.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>
#include <whisper.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "clients/ffmpeg_args.hpp"
#include "clients/ffmpeg_tool.hpp"
#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "config/cancel.hpp"
#include "config/parallel.hpp"
#include "pipeline/peaks/stage.hpp"
#include "pipeline/transcribe/models.hpp"
#include "pipeline/transcribe/recogniser.hpp"
#include "pipeline/transcribe/vad.hpp"
#include "pipeline/transcribe/whisper.hpp"
#include "platform/speech.hpp"
#include "support/real_speech_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace whisper = pipeline::transcribe::whisper;
namespace speech = platform::speech;

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !fs::exists(v)) return std::nullopt;
  return fs::path(v);
}

fs::path scratch() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / "brolvek-speech-bench";
    fs::create_directories(d);
    config::artifacts::set_root(d / "artifacts");
    config::assets::set_root(d / "assets");
    return d;
  }();
  return dir;
}

std::int64_t status_kib(const char* key);

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The recorded clips said over and over until three minutes have passed.
struct Recorded {
  fs::path wav;
  std::string words;
  double seconds = 0;
};

const Recorded& three_minutes() {
  static const Recorded recorded = [] {
    Recorded r;
    const auto once = real_speech::make(scratch() / "recorded");
    const auto samples = whisper::read_speech_samples(once.wav).value();
    std::vector<std::int16_t> all;
    while (all.size() < 180u * speech::kSampleRate) {
      for (float s : samples) all.push_back(static_cast<std::int16_t>(std::lround(s * 32768.0f)));
      r.words += once.words();
    }
    r.wav = scratch() / "recorded-3min.wav";
    test_support::WavBytes bytes;
    bytes.sample_rate = speech::kSampleRate;
    bytes.pcm16(all).write(r.wav);
    r.seconds = static_cast<double>(all.size()) / speech::kSampleRate;
    return r;
  }();
  return recorded;
}

std::string heard_text(const speech::Recognition& recognition) {
  std::string text;
  for (const auto& segment : recognition.segments) text += segment.text + " ";
  return text;
}

void BM_TranscribeRecorded(benchmark::State& state) {
  if (!real_speech::available()) return state.SkipWithError("pocketsphinx-testdata or alsa-utils missing");
  const auto& recorded = three_minutes();
  const auto samples = whisper::read_speech_samples(recorded.wav).value();
  auto context = speech::init_from_file(scratch() / "none", {}).value();
  auto params = speech::full_default_params();
  params.n_threads = static_cast<int>(state.range(0));
  double seconds = 0, recall = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto heard = speech::full(*context, params, samples);
    seconds = seconds_since(start);
    if (!heard) return state.SkipWithError(heard.error().text.c_str());
    recall = real_speech::word_recall(recorded.words, heard_text(*heard));
  }
  state.counters["audio_s"] = recorded.seconds;
  state.counters["rtf"] = seconds / recorded.seconds;
  state.counters["recall"] = recall;
}
BENCHMARK(BM_TranscribeRecorded)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The whole recogniser (voice-activity pieces, whisper.cpp with the built-in
// model at the CPU budget) on the recorded clips once: word recall on the
// read-book sentences and on the spoken channel names apart, speed and the
// peak resident size.
void BM_WhisperRecorded(benchmark::State& state) {
  if (!real_speech::available()) return state.SkipWithError("pocketsphinx-testdata or alsa-utils missing");
  const auto once = real_speech::make(scratch() / "recorded-once");
  double seconds = 0, book = 0, voices = 0, peak_mib = 0;
  std::string model;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const auto start = std::chrono::steady_clock::now();
    auto transcript = whisper::transcribe_wav(scratch() / "none.bin", once.wav, {});
    seconds = seconds_since(start);
    if (!transcript) return state.SkipWithError(transcript.error().text.c_str());
    peak_mib = static_cast<double>(status_kib("VmHWM:")) / 1024;
    model = transcript->model;
    std::string said_book, heard_book, said_voices, heard_voices;
    for (std::size_t i = 0; i < once.clips.size(); ++i) {
      const auto& clip = once.clips[i];
      const bool is_book = i + 8 < once.clips.size();  // the eight channel names come last
      (is_book ? said_book : said_voices) += clip.words + " ";
      for (const auto& segment : transcript->segments)
        for (const auto& word : segment.words)
          if (word.start_ms >= clip.start_ms - 300 && word.start_ms < clip.end_ms)
            (is_book ? heard_book : heard_voices) += word.word + " ";
    }
    book = real_speech::word_recall(said_book, heard_book);
    voices = real_speech::word_recall(said_voices, heard_voices);
  }
  const double audio_s = static_cast<double>(once.clips.back().end_ms) / 1000.0 + 0.6;
  state.counters["audio_s"] = audio_s;
  state.counters["rtf"] = seconds / audio_s;
  state.counters["recall_book"] = book;
  state.counters["recall_voices"] = voices;
  state.counters["peak_MiB"] = peak_mib;
  state.counters["threads"] = static_cast<double>(config::parallel::cpu_budget_threads());
  state.SetLabel(model);
}
BENCHMARK(BM_WhisperRecorded)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// How long the recogniser runs on after a cancel: the three-minute recording
// cancelled `delay_ms` into its recognition (inside the voice-activity pass,
// then inside the workers' encoders and decoders); the worst of the runs.
void BM_WhisperCancel(benchmark::State& state) {
  if (!real_speech::available()) return state.SkipWithError("pocketsphinx-testdata or alsa-utils missing");
  const auto& recorded = three_minutes();
  const std::string key = "bench-cancel";
  double worst_s = 0;
  for (auto _ : state) {
    if (!config::cancel::begin(key)) return state.SkipWithError("the operation slot is taken");
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0)));
      cancelled_at = std::chrono::steady_clock::now();
      config::cancel::cancel(key);
    });
    auto transcript = whisper::transcribe_wav(scratch() / "none.bin", recorded.wav, {});
    const auto returned = std::chrono::steady_clock::now();
    canceller.join();
    config::cancel::clear_if_current(key);
    if (transcript) return state.SkipWithError("the recognition ended before the cancel");
    worst_s = std::max(worst_s, std::chrono::duration<double>(returned - cancelled_at).count());
  }
  state.counters["after_cancel_s"] = worst_s;
  state.counters["threads"] = static_cast<double>(config::parallel::cpu_budget_threads());
}
BENCHMARK(BM_WhisperCancel)->ArgName("delay_ms")->Arg(300)->Arg(2000)->Arg(6000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(5);

// The cancel turned on at a chosen moment: from then on it reads true, and
// when it was turned on is kept.
struct CancelAt {
  std::atomic<bool> on{false};
  std::chrono::steady_clock::time_point at;
  void turn_on() {
    if (on.exchange(true)) return;
    at = std::chrono::steady_clock::now();
  }
  double seconds_to_now() const { return seconds_since(at); }
};

enum class Part { Load, VoiceActivity, Recognition };

// How long each part of a transcription runs on once cancelled, on the
// three-minute recording at the CPU budget (each worker one thread, as the
// stage runs the built-in model): the model's load halfway through its
// tensors; the voice-activity search halfway through its chunks; the
// recognition (with its three language checks) once half the audio is heard.
// The worst of the runs, from the cancel to the return.
void BM_CancelWithinPart(benchmark::State& state) {
  if (!real_speech::available()) return state.SkipWithError("pocketsphinx-testdata or alsa-utils missing");
  namespace recogniser = pipeline::transcribe::recogniser;
  namespace vad = pipeline::transcribe::vad;
  namespace models = pipeline::transcribe::models;
  const auto part = static_cast<Part>(state.range(0));
  const auto& recorded = three_minutes();
  const auto samples = whisper::read_speech_samples(recorded.wav).value();
  const auto model_file = models::choose(scratch() / "none.bin");
  const auto vad_file = models::builtin_file(models::kVadModelFile);
  const auto budget = config::parallel::cpu_budget_threads();
  // How often the load and the search ask, run through once uncancelled.
  std::size_t load_asks = 0, search_asks = 0;
  auto model = recogniser::load(model_file, false, [&] { return ++load_asks, false; });
  if (!model) return state.SkipWithError(model.error().text.c_str());
  auto spans = vad::speech_spans(vad_file, samples, budget, [&] { return ++search_asks, false; });
  if (!spans) return state.SkipWithError(spans.error().text.c_str());
  const auto pieces = vad::cut_stretches(*spans, budget);
  double worst_s = 0;
  for (auto _ : state) {
    CancelAt cancel;
    std::atomic<std::size_t> asked{0};
    const auto after_asks = [&](std::size_t asks) {
      return [&, asks] {
        if (++asked == asks) cancel.turn_on();
        return cancel.on.load();
      };
    };
    bool stopped = false;
    if (part == Part::Load) {
      stopped = !recogniser::load(model_file, false, after_asks(load_asks / 2));
    } else if (part == Part::VoiceActivity) {
      stopped = !vad::speech_spans(vad_file, samples, budget, after_asks(search_asks / 2));
    } else {
      recogniser::Options options;
      options.workers = budget;
      options.threads_per_worker = 1;
      options.abort = [&] { return cancel.on.load(); };
      options.language_checks = 3;
      options.progress = [&](double heard) {
        if (heard >= 0.5) cancel.turn_on();
      };
      stopped = !recogniser::recognise(**model, samples, pieces, options);
    }
    const double after_s = cancel.on ? cancel.seconds_to_now() : 0;
    if (!stopped || !cancel.on) return state.SkipWithError("the part ended before the cancel");
    worst_s = std::max(worst_s, after_s);
  }
  state.counters["after_cancel_s"] = worst_s;
  state.counters["threads"] = static_cast<double>(budget);
  state.SetLabel(std::array{"model load", "voice-activity search", "recognition"}[static_cast<std::size_t>(state.range(0))]);
}
BENCHMARK(BM_CancelWithinPart)
    ->ArgName("part")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(5);

// Every thread's CPU time in this process so far.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Heard {
  double wall_s = 0, cpu_s = 0;
  double encoder_passes = 0, pieces = 0;
  std::string text;
};

// What the stage writes to standard error while `run` runs.
template <class Run>
std::string stderr_of(Run&& run) {
  std::fflush(stderr);
  const auto file = scratch() / "stage-stderr.txt";
  const int saved = dup(STDERR_FILENO);
  std::FILE* capture = std::fopen(file.c_str(), "w");
  dup2(fileno(capture), STDERR_FILENO);
  run();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::fclose(capture);
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stage's own call (the model loaded, the pieces found, recognised and
// timed), with the encoder passes its log line counts.
Heard stage_pass(const fs::path& wav) {
  Heard heard;
  error::Result<pipeline::transcribe::Transcript> transcript = error::fail(error::transcribe("not run"));
  const auto log = stderr_of([&] {
    const double cpu = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    transcript = whisper::transcribe_wav(scratch() / "none.bin", wav, {});
    heard.wall_s = seconds_since(start);
    heard.cpu_s = process_cpu_seconds() - cpu;
  });
  if (!transcript) throw std::runtime_error(transcript.error().text);
  std::smatch m;
  if (std::regex_search(log, m, std::regex(R"((\d+) pieces, (\d+) encoder passes)"))) {
    heard.pieces = std::stod(m[1].str());
    heard.encoder_passes = std::stod(m[2].str());
  }
  for (const auto& segment : transcript->segments) heard.text += segment.text + " ";
  return heard;
}

struct ContextDeleter {
  void operator()(whisper_context* ctx) const { whisper_free(ctx); }
};

// whisper.cpp's own greedy pass: the audio split into one stretch a worker
// by the library (whisper_full_parallel), each heard window by window with
// its default parameters, on the context the stage makes (flash attention
// off, word times by time warping over tiny.en's alignment heads). The load
// is not timed.
Heard bare_pass(const fs::path& model, std::span<const float> samples, int workers) {
  whisper_context_params cp = whisper_context_default_params();
  cp.use_gpu = false;
  cp.flash_attn = false;
  cp.dtw_token_timestamps = true;
  cp.dtw_aheads_preset = WHISPER_AHEADS_TINY_EN;
  cp.dtw_n_top = -1;
  cp.dtw_mem_size = 128u * 1024u * 1024u;
  std::unique_ptr<whisper_context, ContextDeleter> ctx(whisper_init_from_file_with_params(model.c_str(), cp));
  if (!ctx) throw std::runtime_error("whisper.cpp cannot load " + model.string());
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.n_threads = 1;
  p.language = "en";
  p.print_special = p.print_progress = p.print_realtime = p.print_timestamps = false;
  std::atomic<std::size_t> passes{0};
  p.encoder_begin_callback = [](whisper_context*, whisper_state*, void* user) {
    ++*static_cast<std::atomic<std::size_t>*>(user);
    return true;
  };
  p.encoder_begin_callback_user_data = &passes;
  Heard heard;
  const double cpu = process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const int status = whisper_full_parallel(ctx.get(), p, samples.data(), static_cast<int>(samples.size()), workers);
  heard.wall_s = seconds_since(start);
  heard.cpu_s = process_cpu_seconds() - cpu;
  if (status != 0) throw std::runtime_error("whisper_full_parallel failed");
  heard.encoder_passes = static_cast<double>(passes.load());
  heard.pieces = workers;
  for (int i = 0; i < whisper_full_n_segments(ctx.get()); ++i) heard.text += std::string(whisper_full_get_segment_text(ctx.get(), i)) + " ";
  return heard;
}

// The audio of a pair benchmark and the words said in it, when known.
struct PairAudio {
  fs::path wav;
  std::string words;
};

std::optional<PairAudio> pair_audio(std::int64_t which) {
  if (which == 0) {
    if (!real_speech::available()) return std::nullopt;
    return PairAudio{three_minutes().wav, three_minutes().words};
  }
  auto wav = env_path("BROLVEK_BENCH_SPEECH");
  if (!wav) return std::nullopt;
  return PairAudio{*wav, {}};
}

// The 16-bit English model in the models folder (the user's choice), or not.
void offer_full_precision_model(bool offered) {
  namespace models = pipeline::transcribe::models;
  scratch();
  const auto link = config::assets::model_path(models::kFullPrecisionModelFile);
  std::error_code ec;
  fs::remove(link, ec);
  if (!offered) return;
  fs::create_directories(link.parent_path());
  fs::create_symlink(models::builtin_file(models::kFullPrecisionModelFile), link);
}

// The stage and whisper.cpp's own greedy pass over the same audio, with the
// same weights (model 0: the built-in q8_0 file; 1: the 16-bit one), workers
// and threads (the CPU budget's workers, one thread each), run in turn
// SPEECH_PAIRS times (3 by default) so the host's other work weighs alike on
// both; medians of each side and of the pairs' ratios. Audio 0 is the
// three-minute recording (recall against its words), 1 the ten-minute
// espeak-ng track.
void BM_StageAgainstBareWhisper(benchmark::State& state) {
  namespace models = pipeline::transcribe::models;
  const auto audio = pair_audio(state.range(0));
  if (!audio) return state.SkipWithError("the audio is missing (recorded speech, or BROLVEK_BENCH_SPEECH)");
  const bool full_precision = state.range(1) == 1;
  offer_full_precision_model(full_precision);
  const auto model = models::choose(scratch() / "none.bin");
  const auto samples = whisper::read_speech_samples(audio->wav).value();
  const double audio_s = static_cast<double>(samples.size()) / speech::kSampleRate;
  const int workers = static_cast<int>(config::parallel::cpu_budget_threads());
  const char* pairs_env = std::getenv("SPEECH_PAIRS");
  const int pairs = pairs_env ? std::max(1, std::atoi(pairs_env)) : 3;
  const std::string load_before = load_average();
  std::vector<double> stage_cpu, bare_cpu, stage_wall, bare_wall, cpu_ratio, wall_ratio;
  Heard stage, bare;
  for (auto _ : state) {
    for (int i = 0; i < pairs; ++i) {
      try {
        stage = stage_pass(audio->wav);
        bare = bare_pass(model.path, samples, workers);
      } catch (const std::exception& e) {
        offer_full_precision_model(false);
        return state.SkipWithError(e.what());
      }
      stage_cpu.push_back(stage.cpu_s / audio_s);
      bare_cpu.push_back(bare.cpu_s / audio_s);
      stage_wall.push_back(stage.wall_s);
      bare_wall.push_back(bare.wall_s);
      cpu_ratio.push_back(stage.cpu_s / bare.cpu_s);
      wall_ratio.push_back(stage.wall_s / bare.wall_s);
    }
  }
  offer_full_precision_model(false);
  state.counters["audio_s"] = audio_s;
  state.counters["workers"] = workers;
  state.counters["stage_cpu_per_audio_s"] = median(stage_cpu);
  state.counters["bare_cpu_per_audio_s"] = median(bare_cpu);
  state.counters["cpu_ratio"] = median(cpu_ratio);
  state.counters["stage_wall_s"] = median(stage_wall);
  state.counters["bare_wall_s"] = median(bare_wall);
  state.counters["wall_ratio"] = median(wall_ratio);
  state.counters["stage_pieces"] = stage.pieces;
  state.counters["stage_encoder_passes"] = stage.encoder_passes;
  state.counters["bare_encoder_passes"] = bare.encoder_passes;
  if (!audio->words.empty()) {
    state.counters["stage_recall"] = real_speech::word_recall(audio->words, stage.text);
    state.counters["bare_recall"] = real_speech::word_recall(audio->words, bare.text);
  }
  state.SetLabel(std::string(model.name) + ", load " + load_before + " -> " + load_average());
}
BENCHMARK(BM_StageAgainstBareWhisper)
    ->ArgNames({"audio", "model"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

// pocketsphinx_continuous with the same model: one decoder over the whole
// file, its own silence detection cutting the utterances.
void BM_BareRecogniser(benchmark::State& state) {
  if (!real_speech::available()) return state.SkipWithError("pocketsphinx-testdata or alsa-utils missing");
  if (!fs::exists("/usr/bin/pocketsphinx_continuous")) return state.SkipWithError("pocketsphinx is not installed");
  const auto& recorded = three_minutes();
  const auto model = speech::debian_model();
  double seconds = 0, recall = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto run = clients::ffmpeg::run_captured(
        "/usr/bin/pocketsphinx_continuous",
        {"-infile", recorded.wav.string(), "-hmm", model.acoustic.string(), "-lm", model.language.string(), "-dict",
         model.dictionary.string(), "-logfn", "/dev/null"},
        1'800'000);
    seconds = seconds_since(start);
    if (!run || !run->success()) return state.SkipWithError("pocketsphinx_continuous failed");
    recall = real_speech::word_recall(recorded.words, run->out);
  }
  state.counters["audio_s"] = recorded.seconds;
  state.counters["rtf"] = seconds / recorded.seconds;
  state.counters["recall"] = recall;
}
BENCHMARK(BM_BareRecogniser)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

std::int64_t status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key)) return std::stoll(line.substr(std::string_view(key).size()));
  return -1;
}

// The stage's own call on a long file at the CPU budget; the peak resident
// size is measured from a reset of the process's high-water mark.
void BM_PeakMemoryLongFile(benchmark::State& state) {
  auto wav = env_path("BROLVEK_BENCH_LONG");
  if (!wav) return state.SkipWithError("BROLVEK_BENCH_LONG not set");
  scratch();
  double seconds = 0, peak_mib = 0, before_mib = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    before_mib = static_cast<double>(status_kib("VmRSS:")) / 1024;
    const auto start = std::chrono::steady_clock::now();
    auto transcript = whisper::transcribe_wav(scratch() / "none.bin", *wav, {});
    seconds = seconds_since(start);
    if (!transcript) return state.SkipWithError(transcript.error().text.c_str());
    peak_mib = static_cast<double>(status_kib("VmHWM:")) / 1024;
  }
  auto reader = platform::wav::Reader::open(*wav);
  const double audio_s = reader ? static_cast<double>(reader->total_samples()) / speech::kSampleRate : 0;
  state.counters["audio_s"] = audio_s;
  state.counters["rtf"] = audio_s > 0 ? seconds / audio_s : 0;
  state.counters["peak_MiB"] = peak_mib;
  state.counters["before_MiB"] = before_mib;
  state.counters["threads"] = static_cast<double>(config::parallel::cpu_budget_threads());
}
BENCHMARK(BM_PeakMemoryLongFile)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_TranscribeAtCpuBudget(benchmark::State& state) {
  auto wav = env_path("BROLVEK_BENCH_SPEECH");
  if (!wav) return state.SkipWithError("BROLVEK_BENCH_SPEECH not set");
  scratch();
  const auto samples = whisper::read_speech_samples(*wav).value();
  const double audio_secs = static_cast<double>(samples.size()) / 16000.0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto transcript = whisper::transcribe_wav(scratch() / "none.bin", *wav, {});
    seconds = seconds_since(start);
    if (!transcript) return state.SkipWithError(transcript.error().text.c_str());
    benchmark::DoNotOptimize(transcript->segments.size());
  }
  state.counters["audio_s"] = audio_secs;
  state.counters["x_realtime"] = audio_secs / seconds;
  state.counters["threads"] = static_cast<double>(config::parallel::cpu_budget_threads());
}
BENCHMARK(BM_TranscribeAtCpuBudget)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_ExtractAudioAndPeaks(benchmark::State& state) {
  auto media = env_path("BROLVEK_BENCH_MEDIA");
  if (!media) return state.SkipWithError("BROLVEK_BENCH_MEDIA not set");
  const fs::path audio = scratch() / "audio";
  for (auto _ : state) {
    auto wavs = pipeline::peaks::run_extract_audio_stage("bench", *media, audio, {});
    if (!wavs) return state.SkipWithError(wavs.error().text.c_str());
    auto peaks = pipeline::peaks::run_peaks_stage("bench", wavs->second, {});
    if (!peaks) return state.SkipWithError(peaks.error().text.c_str());
  }
}
BENCHMARK(BM_ExtractAudioAndPeaks)->Unit(benchmark::kSecond)->UseRealTime();

void BM_BareFfmpegExtraction(benchmark::State& state) {
  auto media = env_path("BROLVEK_BENCH_MEDIA");
  if (!media) return state.SkipWithError("BROLVEK_BENCH_MEDIA not set");
  const fs::path dir = scratch() / "bare";
  fs::create_directories(dir);
  auto args = clients::ffmpeg::extract_audio_args(media->string(), (dir / "a.wav").string(), (dir / "p.wav").string());
  for (auto _ : state) {
    auto run = clients::ffmpeg::run_captured("/usr/bin/ffmpeg", args, 600'000);
    if (!run || !run->success()) return state.SkipWithError("ffmpeg failed");
  }
}
BENCHMARK(BM_BareFfmpegExtraction)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
