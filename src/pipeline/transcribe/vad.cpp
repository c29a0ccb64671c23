#include "pipeline/transcribe/vad.hpp"

#include <fmt/format.h>
#include <whisper.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "config/parallel.hpp"
#include "error/try.hpp"

namespace pipeline::transcribe::vad {

namespace {

constexpr std::size_t kFrame = kSampleRate / 100;  // 10 ms

struct VadDeleter {
  void operator()(whisper_vad_context* vad) const { whisper_vad_free(vad); }
};
struct SegmentsDeleter {
  void operator()(whisper_vad_segments* segments) const { whisper_vad_free_segments(segments); }
};

whisper_vad_params detection_params() {
  whisper_vad_params p = whisper_vad_default_params();
  p.threshold = 0.5f;
  p.min_speech_duration_ms = 250;
  // Shorter pauses are breaths between words, not places to cut.
  p.min_silence_duration_ms = 300;
  p.max_speech_duration_s = std::numeric_limits<float>::max();
  // The model hears a word's soft beginning late: every stretch starts a
  // little earlier and ends a little later.
  p.speech_pad_ms = 200;
  p.samples_overlap = 0.0f;
  return p;
}

std::size_t centiseconds_to_samples(float cs, std::size_t limit) {
  const double at = std::max(0.0, static_cast<double>(cs)) * static_cast<double>(kFrame);
  return std::min(static_cast<std::size_t>(std::llround(at)), limit);
}

// The middle of the quietest 10 ms in [from, to).
std::size_t quietest(std::span<const float> samples, std::size_t from, std::size_t to) {
  std::size_t best = to;
  double best_energy = std::numeric_limits<double>::infinity();
  for (std::size_t at = from; at + kFrame <= to; at += kFrame) {
    double energy = 0;
    for (std::size_t i = at; i < at + kFrame; ++i) energy += static_cast<double>(samples[i]) * samples[i];
    if (energy < best_energy) {
      best_energy = energy;
      best = at + kFrame / 2;
    }
  }
  return best;
}

bool ask_abort(void* user) {
  const auto& abort = *static_cast<const std::function<bool()>*>(user);
  return abort && abort();
}

}  // namespace

error::Result<std::vector<Span>> speech_spans(const std::filesystem::path& model, std::span<const float> samples,
                                              std::size_t workers, const std::function<bool()>& abort) {
  using Vad = std::unique_ptr<whisper_vad_context, VadDeleter>;
  auto open = [&]() -> error::Result<Vad> {
    whisper_vad_context_params params = whisper_vad_default_context_params();
    // One thread a worker: the model is small enough that a second one only
    // waits at every step, and on a busy machine such waits cost eighty
    // times the work.
    params.n_threads = 1;
    params.use_gpu = false;
    Vad vad(whisper_vad_init_from_file_with_params(model.c_str(), params));
    if (!vad) return error::fail(error::transcribe(fmt::format("failed to load model: {}", model.string())));
    // A minute of audio takes a quarter of a second to search: the library
    // (patched at setup) asks before each 32 ms chunk.
    whisper_vad_set_abort_callback(vad.get(), ask_abort, const_cast<std::function<bool()>*>(&abort));
    return vad;
  };
  const auto aborted = [&] { return abort && abort(); };
  // Block by block; each block is heard afresh (the model's memory starts
  // empty), so the blocks are shared out among the workers and the stretches
  // are the same for any count.
  auto detect = [&](Vad& vad, std::size_t index) -> error::Result<std::vector<Span>> {
    if (aborted()) return error::fail(error::transcribe("transcription failed: aborted"));
    const std::size_t block = index * kVadBlockSamples;
    const auto part = samples.subspan(block, std::min(kVadBlockSamples, samples.size() - block));
    std::unique_ptr<whisper_vad_segments, SegmentsDeleter> found(whisper_vad_segments_from_samples(
        vad.get(), detection_params(), part.data(), static_cast<int>(part.size())));
    if (!found && aborted()) return error::fail(error::transcribe("transcription failed: aborted"));
    if (!found) return error::fail(error::transcribe("transcription failed: voice activity detection failed"));
    std::vector<Span> spans;
    const int n = whisper_vad_segments_n_segments(found.get());
    for (int i = 0; i < n; ++i) {
      Span span{block + centiseconds_to_samples(whisper_vad_segments_get_segment_t0(found.get(), i), part.size()),
                block + centiseconds_to_samples(whisper_vad_segments_get_segment_t1(found.get(), i), part.size())};
      if (span.end > span.start) spans.push_back(span);
    }
    return spans;
  };
  const std::size_t blocks = (samples.size() + kVadBlockSamples - 1) / kVadBlockSamples;
  BROLVEK_TRY(found, config::parallel::run_piece_workers<std::vector<Span>>(
      blocks, std::max<std::size_t>(workers, 1), open, detect, error::transcribe("a voice-activity worker failed")));
  // A stretch that runs across a block's end comes back as two that touch, and is joined.
  std::vector<Span> spans;
  for (const auto& block : *found) {
    for (const auto& span : block) {
      if (!spans.empty() && span.start <= spans.back().end) {
        spans.back().end = std::max(spans.back().end, span.end);
      } else {
        spans.push_back(span);
      }
    }
  }
  return spans;
}

std::vector<recogniser::Piece> cut_stretches(std::span<const Span> spans, std::size_t workers) {
  if (spans.empty()) return {};
  // before[g]: the speech before span g (g = spans.size(): all of it).
  std::vector<std::size_t> before(spans.size() + 1, 0);
  for (std::size_t i = 0; i < spans.size(); ++i) before[i + 1] = before[i] + (spans[i].end - spans[i].start);
  // Fewer stretches than workers when there is little speech: a few words
  // heard alone are heard worse than in a window of their neighbours.
  const auto by_speech = static_cast<std::size_t>(
      std::llround(static_cast<double>(before.back()) / static_cast<double>(kStretchSpeech)));
  const std::size_t count = std::clamp<std::size_t>(by_speech, 1, std::max<std::size_t>(workers, 1));
  const double share = static_cast<double>(before.back()) / static_cast<double>(count);
  // Cut before span g, for g from 1 to spans.size() - 1.
  std::vector<bool> cut(spans.size(), false);
  for (std::size_t k = 1; k < count && spans.size() > 1; ++k) {
    const double target = share * static_cast<double>(k);
    std::size_t best = 1;
    for (std::size_t g = 2; g < spans.size(); ++g)
      if (std::abs(static_cast<double>(before[g]) - target) < std::abs(static_cast<double>(before[best]) - target))
        best = g;
    cut[best] = true;
  }
  for (std::size_t g = 1; g < spans.size(); ++g)
    if (spans[g].start - spans[g - 1].end > kLongPause) cut[g] = true;
  std::vector<recogniser::Piece> stretches{{spans[0].start, spans[0].end}};
  for (std::size_t g = 1; g < spans.size(); ++g) {
    if (cut[g]) stretches.push_back({spans[g].start, spans[g].end});
    else stretches.back().end = spans[g].end;  // the pause between them is heard with them
  }
  return stretches;
}

std::vector<Span> quiet_spans(std::span<const float> samples) {
  std::vector<Span> out;
  Span span{0, samples.size()};
  while (span.end - span.start > kQuietCutSamples) {
    const std::size_t window_end = span.start + kQuietCutSamples;
    const std::size_t cut = quietest(samples, window_end - kQuietCutSamples / 3, window_end);
    out.push_back({span.start, cut});
    span.start = cut;
  }
  if (span.end > span.start) out.push_back(span);
  return out;
}

}  // namespace pipeline::transcribe::vad
