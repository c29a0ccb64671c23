/*
 * Finds out who speaks in each transcript segment and whether each voice is male or female, and
 * stores the analysis. run_diarize_stage keeps a stored analysis made with the same model, or else
 * has diarize_video read the audio, embed the segments on several threads, group them with
 * assign_speakers and classify the voices. Spans, weights, embeddings and speaker numbers are
 * parallel lists indexed by transcript segment, so no step may drop or reorder an entry. An empty
 * embedding stands for a segment that could not be embedded and ends as speaker 0.
 */
#include "pipeline/diarize/diarize.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "config/assets.hpp"
#include "config/cancel.hpp"
#include "error/try.hpp"
#include "pipeline/diarize/assign.hpp"
#include "pipeline/diarize/gender.hpp"
#include "pipeline/diarize/stats_embedding.hpp"
#include "platform/wav.hpp"
#include "store/transcript.hpp"
#include "error/recent.hpp"

namespace pipeline::diarize {

namespace fs = std::filesystem;
using config::artifacts::DiarizationAnalysis;
using config::artifacts::Gender;
using config::artifacts::SegmentSpeaker;
using config::artifacts::SpeakerInfo;

namespace {

// Share of the progress taken by embedding: 5 of 10 segments done reports 0.45, and 1.0 follows
// once the speakers are numbered.
constexpr double kEmbedShare = 0.9;
constexpr float kGenderSeconds = 1.5f;
// The longest segments of a speaker that are classified, at most this many.
constexpr std::size_t kGenderSegments = 5;
constexpr float kGenderConfidence = 0.6f;

// 16 samples per millisecond: 1500 ms is sample 24000. The 128-bit product cannot overflow for any
// time, and the result is held between 0 and the sample count.
std::size_t sample_at(std::int64_t ms, std::size_t samples) {
  const auto at = static_cast<unsigned __int128>(std::max<std::int64_t>(ms, 0)) * 16000u / 1000u;
  return at >= samples ? samples : static_cast<std::size_t>(at);
}

error::AppError interrupted() { return error::diarize("aborted: interrupted"); }

// Takes sums weighted by seconds: 3.5 and 1.5 over 5 s are means of 0.7 and 0.3, which is male,
// while 0.55 against 0.45 stays unknown. A weight of 0 means that no span was classified.
Gender decide_gender(float male_sum, float female_sum, float weight) {
  if (!(weight > 0.0f)) return Gender::Unknown;
  const float male = male_sum / weight, female = female_sum / weight;
  if (std::isnan(male) || std::isnan(female)) return Gender::Unknown;
  if (male >= female) return male >= kGenderConfidence ? Gender::Male : Gender::Unknown;
  return female >= kGenderConfidence ? Gender::Female : Gender::Unknown;
}

float segment_seconds(const SegmentSpeaker& s) {
  return static_cast<float>(std::max<std::int64_t>(s.end_ms - s.start_ms, 0)) / 1000.0f;
}

}  // namespace

// With the error code, a path that cannot be examined counts as no model instead of throwing.
bool has_model_file(const fs::path& model) {
  std::error_code ec;
  return fs::is_regular_file(model, ec);
}

// Makes the same test as open_embedder, so the name stored with an analysis matches the embedder
// that made it.
std::string_view model_id(const fs::path& model) {
  return has_model_file(model) ? camplus::kModelId : stats_embedding::kModelId;
}

// Exactly one half of the result is in use: the network with empty tables beside it, or no network
// and the tables for the statistics. embed chooses by whether model is set.
error::Result<SpeakerEmbedder> open_embedder(const fs::path& model) {
  if (has_model_file(model)) {
    BROLVEK_TRY(loaded, camplus::load_embedder(model));
    SpeakerEmbedder embedder{std::move(*loaded), {}};
    return embedder;
  }
  // Every worker opens its own embedder, so without the flag the notice would appear once per
  // thread.
  static std::once_flag logged;
  std::call_once(logged, [] {
    std::fprintf(stderr, "diarize: no campplus_sv_zh_en_16k.onnx; speakers are told apart by log-mel statistics "
                         "in its place\n");
  });
  return SpeakerEmbedder{std::nullopt, fbank::build_tables()};
}

error::Result<Embedding> embed(SpeakerEmbedder& embedder, std::span<const float> samples) {
  if (embedder.model) return camplus::embed(*embedder.model, samples);
  // No result from the statistics becomes the empty vector, the same mark the network path gives
  // for a span that is too short.
  return stats_embedding::embed(embedder.tables, samples).value_or(Embedding{});
}

error::Result<std::vector<float>> read_wav_mono(const fs::path& wav) {
  std::error_code ec;
  const auto status = fs::status(wav, ec);
  if (ec || !fs::exists(status))
    return error::fail(error::diarize(fmt::format("audio wav missing ({}) — run extract_audio first", wav.string())));
  auto reader = platform::wav::Reader::open(wav);
  if (!reader) return error::fail(error::diarize(fmt::format("open wav {}: {}", wav.string(), reader.error().text)));
  // At least 1, since the count is used as a divisor below.
  const std::size_t channels = std::max<std::size_t>(reader->layout().channels, 1);
  auto interleaved = platform::wav::read_all_float(*reader);
  if (channels == 1) return interleaved;
  // Rounded up so that a cut last frame still has a place: 5 values in 2 channels make 3 mono
  // samples, the last one being half of its single value.
  std::vector<float> mono((interleaved.size() + channels - 1) / channels, 0.0f);
  for (std::size_t i = 0; i < interleaved.size(); ++i) mono[i / channels] += interleaved[i];
  for (float& v : mono) v /= static_cast<float>(channels);
  return mono;
}

// The end is raised to at least the start, so a reversed segment or one past the audio gives an
// empty span and the subtraction in embed_worker cannot wrap.
std::vector<std::pair<std::size_t, std::size_t>> segment_spans(const transcribe::Transcript& transcript,
                                                               std::size_t samples) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  spans.reserve(transcript.segments.size());
  for (const auto& s : transcript.segments) {
    const std::size_t start = sample_at(s.start_ms, samples);
    spans.emplace_back(start, std::max(start, sample_at(s.end_ms, samples)));
  }
  return spans;
}

// Lengths come from the transcript's times alone and are not cut to the audio, unlike the spans.
std::vector<float> segment_weights(const transcribe::Transcript& transcript) {
  std::vector<float> weights;
  weights.reserve(transcript.segments.size());
  for (const auto& s : transcript.segments)
    weights.push_back(static_cast<float>(std::max<std::int64_t>(s.end_ms - s.start_ms, 0)) / 1000.0f);
  return weights;
}

// " 0.7 " gives 0.7 and "2" is limited to 0.9, while "0.5x", blank text and "nan" give the
// fallback, which is itself not limited.
float parse_threshold(std::optional<std::string_view> text, float fallback) {
  if (!text) return fallback;
  std::string trimmed(*text);
  const auto first = trimmed.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return fallback;
  trimmed = trimmed.substr(first, trimmed.find_last_not_of(" \t\r\n\f\v") - first + 1);
  char* end = nullptr;
  const float value = std::strtof(trimmed.c_str(), &end);
  // strtof stops at the first character it cannot use and also accepts "inf" and "nan", so both
  // the end position and the value need checking.
  if (end != trimmed.c_str() + trimmed.size() || !std::isfinite(value)) return fallback;
  return std::min(0.9f, std::max(0.05f, value));
}

float threshold_from_env(float fallback) {
  const char* value = std::getenv("BROLVEK_DIARIZE_THRESHOLD");
  return parse_threshold(value ? std::optional<std::string_view>(value) : std::nullopt, fallback);
}

std::vector<config::parallel::Chunk> split_chunks(std::size_t count, std::size_t parts) {
  return config::parallel::plan_chunks(count, std::max<std::size_t>(parts, 1));
}

// Returns one vector per segment of its chunk, in order. Opening the embedder here gives each
// thread its own; a first failure ends this chunk only, and the other workers go on.
error::Result<std::vector<Embedding>> embed_worker(config::parallel::Chunk chunk, const EmbedInputs& inputs) {
  BROLVEK_TRY(embedder, open_embedder(inputs.model));
  std::vector<Embedding> out;
  out.reserve(chunk.length);
  for (std::size_t i = chunk.start; i < chunk.start + chunk.length; ++i) {
    // Asked before each segment, so a cancel waits for at most the segment in hand.
    if (config::cancel::is_cancelled()) return error::fail(interrupted());
    const auto [start, end] = (*inputs.spans)[i];
    if (start == end) {
      // The empty entry holds the segment's place; leaving it out would shift all later segments.
      out.emplace_back();
    } else {
      BROLVEK_TRY(e, embed(*embedder, std::span<const float>(*inputs.samples).subspan(start, end - start)));
      out.push_back(std::move(*e));
    }
    // fetch_add returns the count before the addition. The callback runs on the worker threads, so
    // it has to bear calls at the same time, and fractions may arrive out of order.
    const std::size_t done = inputs.done->fetch_add(1) + 1;
    if (*inputs.progress)
      (*inputs.progress)(static_cast<double>(done) / static_cast<double>(inputs.total) * kEmbedShare);
  }
  return out;
}

std::vector<error::Result<std::vector<Embedding>>> run_embed_workers(const std::vector<config::parallel::Chunk>& chunks,
                                                                     const EmbedInputs& inputs) {
  // Every slot starts as a failure and is replaced only when its worker returns. Each thread
  // writes just its own slot, so no lock is needed.
  std::vector<error::Result<std::vector<Embedding>>> results(chunks.size(),
                                                             error::fail(error::diarize("a diarize worker thread panicked")));
  std::vector<std::thread> threads;
  threads.reserve(chunks.size());
  for (std::size_t c = 0; c < chunks.size(); ++c)
    threads.emplace_back([&, c] {
      // An exception that left the thread's function would end the whole process.
      try {
        results[c] = embed_worker(chunks[c], inputs);
      } catch (...) {
        // results[c] keeps its "panicked" failure.
      }
    });
  // All threads are joined before the results are looked at, because they hold references to the
  // locals here and to the caller's inputs.
  for (auto& t : threads) t.join();
  return results;
}

// Speakers are numbered from 1 in order of first appearance: labels {2, 0, 2, 5} with an empty
// fourth embedding become {1, 2, 1, 0}.
std::vector<std::uint64_t> number_speakers(const std::vector<std::uint64_t>& labels,
                                           const std::vector<Embedding>& embeddings) {
  std::map<std::uint64_t, std::uint64_t> numbers;
  std::vector<std::uint64_t> out(labels.size(), 0);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i >= embeddings.size() || embeddings[i].empty()) continue;
    // The size is read before the insertion, so a new label gets the next number; a known label
    // keeps the one it has.
    auto [it, added] = numbers.try_emplace(labels[i], numbers.size() + 1);
    out[i] = it->second;
  }
  return out;
}

// The list has one entry for each speaker from 1 to speaker_count, in that order, including those
// without a usable segment, who come out as unknown.
error::Result<std::vector<SpeakerInfo>> speaker_genders(const fs::path& model,
                                                        const std::vector<SegmentSpeaker>& segments,
                                                        std::uint64_t speaker_count,
                                                        const std::vector<float>& samples) {
  if (speaker_count == 0) return std::vector<SpeakerInfo>{};
  BROLVEK_TRY(voice, gender::open(model));
  std::vector<SpeakerInfo> out;
  for (std::uint64_t speaker = 1; speaker <= speaker_count; ++speaker) {
    std::vector<const SegmentSpeaker*> candidates;
    for (const auto& s : segments)
      if (s.speaker == speaker && segment_seconds(s) >= kGenderSeconds) candidates.push_back(&s);
    // Longest first, and stable, so that equal lengths keep transcript order and the same segments
    // are chosen each time.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](auto* a, auto* b) { return segment_seconds(*a) > segment_seconds(*b); });
    if (candidates.size() > kGenderSegments) candidates.resize(kGenderSegments);
    float male = 0.0f, female = 0.0f, weight = 0.0f;
    for (const auto* s : candidates) {
      if (config::cancel::is_cancelled()) return error::fail(interrupted());
      // Clamped to the audio without overflow; a segment past its end is skipped.
      const std::size_t a = sample_at(s->start_ms, samples.size());
      const std::size_t b = sample_at(s->end_ms, samples.size());
      if (b <= a) continue;
      auto p = gender::classify(*voice, std::span<const float>(samples).subspan(a, b - a));
      if (!p) continue;  // one span that cannot be classified is passed over
      // Longer segments count for more in the mean; a span that was skipped adds neither
      // probability nor weight.
      const float w = segment_seconds(*s);
      male += w * p->first;
      female += w * p->second;
      weight += w;
    }
    out.push_back({speaker, decide_gender(male, female, weight)});
  }
  return out;
}

error::Result<void> diarize_video(std::string_view video_id, const fs::path& wav, const ProgressFn& progress) {
  using config::artifacts::ArtifactKind;
  BROLVEK_TRY(transcript, config::artifacts::read_transcript(
                              config::artifacts::video_artifact_path(video_id, ArtifactKind::Transcript)));
  if (!*transcript) return error::fail(error::diarize("no transcript for video — run transcribe first"));
  const auto& segments = (*transcript)->segments;

  BROLVEK_TRY(samples, read_wav_mono(wav));

  const fs::path model = config::assets::model_path(camplus::kModelFile);
  const bool with_model = has_model_file(model);
  DiarizationAnalysis analysis;
  analysis.video_id = std::string(video_id);
  analysis.model = std::string(model_id(model));

  if (!segments.empty()) {
    const auto spans = segment_spans(**transcript, samples->size());
    const auto weights = segment_weights(**transcript);
    // Never more workers than segments, so none is started without work.
    const std::size_t workers =
        std::min(config::parallel::env_usize("BROLVEK_DIARIZE_WORKERS", config::parallel::cpu_budget_threads()), segments.size());
    std::atomic<std::size_t> done{0};
    // Holds pointers to locals of this block, which is sound because run_embed_workers joins its
    // threads before it returns.
    const EmbedInputs inputs{model, &spans, &*samples, segments.size(), &progress, &done};
    std::vector<Embedding> embeddings;
    embeddings.reserve(segments.size());
    // Results arrive in chunk order, and appending them must put embeddings[i] at segment i, so
    // the chunks have to be ascending and without gaps. The first failed chunk decides the error.
    for (auto& result : run_embed_workers(split_chunks(segments.size(), workers), inputs)) {
      if (!result) return error::fail(std::move(result.error()));
      for (auto& e : *result) embeddings.push_back(std::move(e));
    }
    // Threshold and anchor length are both chosen by the kind of embedder; the environment can
    // replace only the threshold.
    const float threshold = threshold_from_env(with_model ? kDefaultThreshold : kStatsThreshold);
    const float anchor_seconds = with_model ? assign::kAnchorSeconds : kStatsAnchorSeconds;
    const auto numbers =
        number_speakers(assign::assign_speakers(embeddings, weights, threshold, anchor_seconds), embeddings);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      analysis.segments.push_back({segments[i].start_ms, segments[i].end_ms, numbers[i]});
      // Numbers are handed out without gaps from 1, so the highest one is the count, and 0 when
      // nobody was told apart.
      analysis.speaker_count = std::max(analysis.speaker_count, numbers[i]);
    }
  }
  if (progress) progress(1.0);

  auto genders =
      speaker_genders(config::assets::model_path(gender::kModelFile), analysis.segments, analysis.speaker_count, *samples);
  if (genders) {
    analysis.speakers = std::move(*genders);
  } else {
    // A failed classification costs only the genders, but a cancel has to fail here: an analysis
    // written without them would be kept by the next run as complete.
    if (config::cancel::is_cancelled()) return error::fail(std::move(genders.error()));
    error::recent::log("diarize: gender classification failed, continuing without it: " + error::display(genders.error()));
  }
  return config::artifacts::write_diarization(video_id, ArtifactKind::Diarize, analysis);
}

// The answer is true when the stored analysis was kept and nothing was computed.
error::Result<bool> run_diarize_stage(db::Db& db, std::string_view video_id, const fs::path& wav,
                                      const ProgressFn& progress) {
  auto stored = config::artifacts::read_diarization(video_id);
  // Only content that does not parse is replaced by a new analysis; any other read failure ends
  // the stage.
  if (!stored && stored.error().kind != error::ErrorKind::Json) return error::fail(std::move(stored.error()));
  if (!stored)
    error::recent::log("diarize: ignoring an unreadable stored analysis and computing it again (" + stored.error().text + ")");
  // Speaker numbers from another model are not this one's: never kept, never mixed.
  const auto wanted = model_id(config::assets::model_path(camplus::kModelFile));
  const bool skipped = stored && stored->has_value() && (*stored)->model == wanted;
  if (stored && stored->has_value() && !skipped)
    error::recent::log(fmt::format("diarize: the stored analysis was made by {}; computing it again with {}",
                                   (*stored)->model, wanted));
  if (!skipped) {
    BROLVEK_TRY_VOID(diarize_video(video_id, wav, progress));
  }
  // Read back on both paths, so the count in the database comes from the stored file whether it is
  // new or kept.
  BROLVEK_TRY(written, config::artifacts::read_diarization(video_id));
  std::optional<std::uint32_t> count;
  if (*written)
    count = static_cast<std::uint32_t>(std::min<std::uint64_t>((*written)->speaker_count, UINT32_MAX));
  BROLVEK_TRY_VOID(store::transcript::set_speaker_count(db, video_id, count));
  return skipped;
}

}  // namespace pipeline::diarize
