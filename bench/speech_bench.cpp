// Speech recognition speed on a long espeak-ng track at the CPU budget, and
// the extract-audio and peaks stages against bare ffmpeg doing the same
// extraction. Fixtures come from bench/speech.sh (env BROLVEK_BENCH_SPEECH,
// BROLVEK_BENCH_MEDIA); a benchmark without its file is skipped.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "clients/ffmpeg_args.hpp"
#include "clients/ffmpeg_tool.hpp"
#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "pipeline/parallel.hpp"
#include "pipeline/peaks/stage.hpp"
#include "pipeline/transcribe/whisper.hpp"

namespace {

namespace fs = std::filesystem;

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

void BM_TranscribeAtCpuBudget(benchmark::State& state) {
  auto wav = env_path("BROLVEK_BENCH_SPEECH");
  if (!wav) return state.SkipWithError("BROLVEK_BENCH_SPEECH not set");
  scratch();
  const auto samples = pipeline::transcribe::whisper::read_speech_samples(*wav).value();
  const double audio_secs = static_cast<double>(samples.size()) / 16000.0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto transcript = pipeline::transcribe::whisper::transcribe_wav(scratch() / "none.bin", *wav, {});
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!transcript) return state.SkipWithError(transcript.error().text.c_str());
    benchmark::DoNotOptimize(transcript->segments.size());
  }
  state.counters["audio_s"] = audio_secs;
  state.counters["x_realtime"] = audio_secs / seconds;
  state.counters["threads"] = static_cast<double>(pipeline::parallel::cpu_budget_threads());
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
