// Speaker analysis speed. Diarization of 10 minutes of speech (espeak-ng's
// two voices in turns, the 2-minute conversation of the tests said five
// times over), with the built-in stand-ins and with the generated CAM++ and
// gender models; reported as times faster than real time. Active-speaker
// scoring of one minute of a 640 × 360 proxy with two face tracks in view,
// with the generated LR-ASD model, at the CPU budget's workers; reported as
// seconds per minute of video. The built-in scorer (no model file) on the
// same minute, one worker, beside one bare ffmpeg decode of the same frames
// (25 per second, 256 × 256 grey, read and dropped); reported as
// milliseconds per frame. Sources are made on first use below /tmp.
//   ninja -C build speakers_bench && build/bench/speakers_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/artifacts.hpp"
#include "clients/ffmpeg_args.hpp"
#include "config/assets.hpp"
#include "config/process.hpp"
#include "pipeline/active_speaker/asd.hpp"
#include "pipeline/active_speaker/audio.hpp"
#include "pipeline/active_speaker/stage.hpp"
#include "pipeline/diarize/camplus.hpp"
#include "pipeline/diarize/diarize.hpp"
#include "pipeline/diarize/gender.hpp"
#include "pipeline/stored_record.hpp"
#include "support/voices_fixture.hpp"
#include "support/wav_fixture.hpp"

#include "bench_fixture.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int kRepeats = 5;

fs::path work() { return bench_fixture::work_dir("brolvek-speakers-bench"); }
using bench_fixture::run_or_die;

fs::path generated_models() {
  return bench_fixture::generated_models(work() / "generated", "lr_asd.onnx",
                                         "speaker_embedder voice_gender active_speaker");
}

void use_models(bool generated, std::initializer_list<std::string_view> files) {
  work();
  fs::create_directories(config::assets::model_path("x").parent_path());
  for (auto file : files) {
    const auto target = config::assets::model_path(file);
    if (generated)
      fs::copy_file(generated_models() / file, target, fs::copy_options::overwrite_existing);
    else
      fs::remove(target);
  }
}

// The 2-minute conversation five times over, with its transcript.
struct Speech {
  fs::path wav;
  pipeline::transcribe::Transcript transcript;
  double seconds = 0;
};

const Speech& ten_minutes() {
  static const Speech speech = [] {
    const auto talk = voices_fixture::cached_conversation(work(), 20);
    auto reader = platform::wav::Reader::open(talk.wav).value();
    std::vector<std::int16_t> once;
    while (auto s = reader.next_int()) once.push_back(static_cast<std::int16_t>(*s));
    Speech out;
    out.wav = work() / "ten-minutes.wav";
    out.transcript.language = "english";
    const auto part = voices_fixture::transcript_of(talk);
    std::vector<std::int16_t> all;
    for (int r = 0; r < kRepeats; ++r) {
      const auto offset = static_cast<std::int64_t>(all.size() / 16);
      for (auto s : part.segments) {
        s.start_ms += offset;
        s.end_ms += offset;
        out.transcript.segments.push_back(s);
      }
      all.insert(all.end(), once.begin(), once.end());
    }
    test_support::WavBytes bytes;
    bytes.sample_rate = 16000;
    bytes.pcm16(all).write(out.wav);
    out.seconds = static_cast<double>(all.size()) / 16000.0;
    return out;
  }();
  return speech;
}

// range(0): 0 built-in stand-ins, 1 generated models.
void BM_Diarize(benchmark::State& state) {
  use_models(state.range(0) == 1, {pipeline::diarize::camplus::kModelFile, pipeline::diarize::gender::kModelFile});
  const auto& speech = ten_minutes();
  const std::string id = "bench-diarize";
  (void)config::artifacts::write_transcript(
      config::artifacts::video_artifact_path(id, config::artifacts::ArtifactKind::Transcript), speech.transcript);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto ran = pipeline::diarize::diarize_video(id, speech.wav, {});
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ran) state.SkipWithError(ran.error().text.c_str());
  }
  state.counters["speech_s"] = speech.seconds;
  state.counters["x_realtime"] = speech.seconds * static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_Diarize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// The active-speaker stage's audio rows of the ten minutes from their speech
// WAV, as the stage computes them on its own thread before its workers start
// (every other core waits meanwhile); beside it the bare read of the same
// WAV's samples. Reported as milliseconds per minute of audio.
void BM_SpeakerAudioRows(benchmark::State& state) {
  const auto& speech = ten_minutes();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto rows = pipeline::active_speaker::audio::features_from_wav(speech.wav);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!rows) state.SkipWithError(rows.error().text.c_str());
    benchmark::DoNotOptimize(rows);
  }
  state.counters["ms_per_audio_minute"] = 60000.0 * seconds / speech.seconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SpeakerAudioRows)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_BareWavRead(benchmark::State& state) {
  const auto& speech = ten_minutes();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto reader = platform::wav::Reader::open(speech.wav).value();
    std::vector<float> samples;
    while (auto s = reader.next_int()) samples.push_back(static_cast<float>(*s));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(samples);
  }
  state.counters["ms_per_audio_minute"] = 60000.0 * seconds / speech.seconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BareWavRead)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// 60 s of moving picture with a tone; two face tracks in view all along.
fs::path minute_proxy() {
  const fs::path out = work() / "asd-proxy-60s.mp4";
  if (!fs::exists(out))
    run_or_die("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=640x360:rate=25:duration=60 -f lavfi -i "
               "sine=frequency=300:sample_rate=48000:duration=60 -c:v libx264 -preset veryfast -pix_fmt yuv420p "
               "-c:a aac -shortest " + out.string());
  return out;
}

pipeline::faces::FaceTrack track(std::uint64_t id, float x) {
  pipeline::faces::FaceTrack t;
  t.id = id;
  t.person_id = id;
  for (std::int64_t ms = 0; ms <= 60000; ms += 125) t.path.push_back({ms, {x, 0.3f, 0.2f, 0.3f}});
  return t;
}

// The active-speaker stage over the minute with two faces in view all along,
// each run on a video of its own: its mean seconds a run.
double stage_seconds_per_minute(benchmark::State& state, const std::string& prefix) {
  const auto proxy = minute_proxy();
  int run = 0;
  double seconds = 0;
  for (auto _ : state) {
    const std::string id = prefix + std::to_string(::getpid()) + "-" + std::to_string(++run);
    pipeline::faces::FaceAnalysis faces;
    faces.video_id = id;
    faces.tracks = {track(1, 0.1f), track(2, 0.6f)};
    (void)pipeline::stored_record::write(pipeline::faces::faces_path(id), faces);
    const auto start = std::chrono::steady_clock::now();
    auto ran = pipeline::active_speaker::ensure_active_speaker(id, proxy, work() / "no.wav", {{0, 60000}}, {});
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ran) state.SkipWithError(ran.error().text.c_str());
  }
  return seconds / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void BM_ActiveSpeakerMinute(benchmark::State& state) {
  use_models(true, {pipeline::active_speaker::asd::kModelFile});
  state.counters["s_per_video_minute"] = stage_seconds_per_minute(state, "bench-asd-");
}
BENCHMARK(BM_ActiveSpeakerMinute)->Unit(benchmark::kMillisecond)->Iterations(2);

constexpr double kMinuteFrames = 1500;  // 60 s at 25 frames per second

// The built-in scorer over the minute with two faces in view all along: every
// frame is cropped for both and scored; one worker, so one decoder as below.
void BM_BuiltinScorerMinute(benchmark::State& state) {
  use_models(false, {pipeline::active_speaker::asd::kModelFile});
  ::setenv("BROLVEK_ASD_WORKERS", "1", 1);
  const double seconds = stage_seconds_per_minute(state, "bench-builtin-");
  ::unsetenv("BROLVEK_ASD_WORKERS");
  state.counters["ms_per_frame"] = 1000.0 * seconds / kMinuteFrames;
}
BENCHMARK(BM_BuiltinScorerMinute)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The built-in scorer's own work on one batch of 250 frames of one face, without
// the decode and the crops: milliseconds per frame.
void BM_BuiltinBatch(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> crops(250, std::vector<std::uint8_t>(pipeline::active_speaker::asd::kCropBytes));
  std::uint32_t seed = 1;
  for (auto& crop : crops)
    for (auto& px : crop) px = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  std::vector<float> rows(250 * 4 * 13, 18.0f);
  const auto cues = pipeline::active_speaker::builtin::make_cues({track(1, 0.1f), track(2, 0.6f)}, {{0, 60000, 1}});
  std::vector<std::int64_t> times(250);
  for (std::size_t i = 0; i < times.size(); ++i) times[i] = static_cast<std::int64_t>(i) * 40;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(pipeline::active_speaker::builtin::frame_scores(cues, 1, times, crops, rows));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["ms_per_frame"] = 1000.0 * seconds / (250.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_BuiltinBatch)->Unit(benchmark::kMillisecond);

// The stage's decode alone: the same ffmpeg arguments, its frames read and dropped.
void BM_BareCropDecodeMinute(benchmark::State& state) {
  const auto proxy = minute_proxy();
  const auto args = clients::ffmpeg::asd_crop_frames_window_args(proxy.string(), 25.0f, 256, 0.0, 60.0, 0);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto cmd = config::process::command(config::assets::tool_path("ffmpeg").string(), args);
    cmd.stdout_mode = config::process::Stdio::Pipe;
    cmd.stderr_mode = config::process::Stdio::Null;
    auto child = config::process::spawn_guarded(std::move(cmd));
    if (!child) {
      state.SkipWithError("ffmpeg did not start");
      return;
    }
    auto out = child->take_stdout();
    std::vector<char> buffer(1 << 20);
    while (out) {
      auto got = out->read_some(buffer);
      if (!got || *got == 0) break;
    }
    (void)child->wait();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["ms_per_frame"] = 1000.0 * seconds / static_cast<double>(state.iterations()) / kMinuteFrames;
}
BENCHMARK(BM_BareCropDecodeMinute)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
