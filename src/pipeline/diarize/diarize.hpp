#pragma once
// The "diarize" stage: tells the speakers of one video apart. Every
// transcript segment gets a speaker number (1, 2, 3 … in order of first
// appearance, 0 for none), every speaker a voice gender, and the result is
// the video's "diarize.json".
//
// One speaker embedding per segment is computed on parallel workers, each
// with its own model session; the segments are then labelled by the speaker
// assignment and the labels renumbered. The voice-gender pass that follows
// is best effort: its failure is logged and leaves the genders out.
//
// Stand-ins when the model files are absent (each logged once; a present
// file always wins): the log-mel statistics embedding for the speaker model,
// with its own clustering threshold, and the pitch estimate for the gender model.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "config/artifacts.hpp"
#include "db/db.hpp"
#include "error/error.hpp"
#include "pipeline/diarize/camplus.hpp"
#include "config/parallel.hpp"
#include "pipeline/progress.hpp"
#include "pipeline/transcribe/model.hpp"

namespace pipeline::diarize {

using ProgressFn = progress::ProgressFn;
using Embedding = std::vector<float>;

inline constexpr float kDefaultThreshold = 0.3f;
// The statistics embedding's vectors all point into one corner of the space
// (log spectra share their broad shape), so its similarities run high, and a
// short span's statistics still follow its words: it needs its own threshold
// and longer anchors than the model. Measured on recorded voices (a LibriVox
// reader, the woman of alsa-utils' test sounds) and espeak-ng's voices, with
// the recogniser's segments and with one segment per turn, clean, through
// AAC and over a pink-noise floor: two, one and three voices come out right
// for every threshold from 0.82 to 0.88, so 0.85 sits in the middle (all but
// one recording at any threshold: the woman over noise, cut word by word, has
// no segment long enough to be an anchor, so no speaker of her own). Anchors
// of 1.5 s let a line said again and again ("I hope so.", 0.6 s of speech in
// 1.8 s, six times in the 10-minute talk) pass for a third person; from 2 s
// they do not.
inline constexpr float kStatsThreshold = 0.85f;
inline constexpr float kStatsAnchorSeconds = 2.0f;

// A speaker-embedding model for one worker: CAM++ when its file is present,
// else the statistics embedding over the filterbank tables.
struct SpeakerEmbedder {
  std::optional<camplus::CamPlusEmbedder> model;
  fbank::FbankTables tables;
};

// True when the CAM++ file is there to be used.
bool has_model_file(const std::filesystem::path& model);
// What diarize.json's "model" names for a run with this CAM++ path: the
// model's id when its file is there, else the stand-in's.
std::string_view model_id(const std::filesystem::path& model);
// The model file when it exists (its load errors included), else the stand-in (logged once).
error::Result<SpeakerEmbedder> open_embedder(const std::filesystem::path& model);
// Unit length, or empty when the span gives no embedding.
error::Result<Embedding> embed(SpeakerEmbedder& embedder, std::span<const float> samples);

// The speech WAV as mono samples: integers scaled to ±1, channels averaged
// (a trailing partial frame divided by the full channel count).
error::Result<std::vector<float>> read_wav_mono(const std::filesystem::path& wav);

// Half-open sample ranges of each segment at 16 kHz, clamped to the audio.
std::vector<std::pair<std::size_t, std::size_t>> segment_spans(const transcribe::Transcript& transcript,
                                                               std::size_t samples);
// Each segment's length in seconds from its transcript times.
std::vector<float> segment_weights(const transcribe::Transcript& transcript);

// BROLVEK_DIARIZE_THRESHOLD: trimmed and parsed, clamped to 0.05 … 0.9;
// `fallback` when unset, unreadable or not finite.
float threshold_from_env(float fallback = kDefaultThreshold);
float parse_threshold(std::optional<std::string_view> text, float fallback = kDefaultThreshold);

// (start, length) pairs of ⌈count / parts⌉ items (parts 0 counts as 1).
std::vector<config::parallel::Chunk> split_chunks(std::size_t count, std::size_t parts);

// What the embedding workers share; only the counter is written.
struct EmbedInputs {
  std::filesystem::path model;
  const std::vector<std::pair<std::size_t, std::size_t>>* spans = nullptr;
  const std::vector<float>* samples = nullptr;
  std::size_t total = 0;
  const ProgressFn* progress = nullptr;
  std::atomic<std::size_t>* done = nullptr;
};

// One chunk's embeddings in segment order ("aborted: interrupted" on cancel).
error::Result<std::vector<Embedding>> embed_worker(config::parallel::Chunk chunk, const EmbedInputs& inputs);
// One scoped thread per chunk, all joined; results in chunk order.
std::vector<error::Result<std::vector<Embedding>>> run_embed_workers(const std::vector<config::parallel::Chunk>& chunks,
                                                                     const EmbedInputs& inputs);

// Speaker numbers from labels: first appearance numbered from 1; a segment
// without an embedding gets 0.
std::vector<std::uint64_t> number_speakers(const std::vector<std::uint64_t>& labels,
                                           const std::vector<Embedding>& embeddings);

// The gender of each speaker 1 … count from up to five of its longest
// segments of at least 1.5 s, weighted by length; "male" or "female" at an
// average of 0.6 or more, else unknown.
error::Result<std::vector<config::artifacts::SpeakerInfo>> speaker_genders(
    const std::filesystem::path& model, const std::vector<config::artifacts::SegmentSpeaker>& segments,
    std::uint64_t speaker_count, const std::vector<float>& samples);

// The stage: reads the transcript and the WAV, writes diarize.json.
error::Result<void> diarize_video(std::string_view video_id, const std::filesystem::path& wav,
                                  const ProgressFn& progress);

// The stage arm's body: diarizes when the video has no readable
// diarize.json made by the model this run would use (an unreadable one is
// reported with its path and computed again; one by another model, or by an
// earlier stand-in, is replaced), then stores the speaker count of the file
// on the transcript row. True when skipped.
error::Result<bool> run_diarize_stage(db::Db& db, std::string_view video_id, const std::filesystem::path& wav,
                                      const ProgressFn& progress);

}  // namespace pipeline::diarize
