/*
 * Scores the faces of a whole video or of chosen ranges, with a model session or the built-in
 * cues. score_ranges turns the ranges into frame spans, picks a worker count, splits the spans
 * into pieces and runs them in a pool or one after another; merge then joins the pieces into one
 * list per face track. For each piece, score_range sets up the batches, lets crops::crop_and_score
 * fill them and scores what is left over. Workers share read-only inputs and one atomic frame
 * counter, while each piece has its own batches and scores.
 */
#include "pipeline/active_speaker/score.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "error/try.hpp"
#include "pipeline/active_speaker/crops.hpp"
#include "pipeline/calibrate/active.hpp"
#include "config/parallel.hpp"

namespace pipeline::active_speaker {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kWorkerShareMs = 30000;
constexpr std::size_t kGpuWorkerCap = 3;

// What every worker of one call shares; only the counters are written.
struct Shared {
  // The references point at score_ranges' arguments and locals, so a Shared must not outlive that
  // call.
  const fs::path& model;
  const audio::FeatureSet& features;
  const std::optional<SpeechWindows>& speech;
  const fs::path& proxy;
  const std::vector<faces::FaceTrack>& tracks;
  const AsdSettings& settings;
  const ProgressFn& progress;
  const builtin::Cues* cues;  // the built-in scorer's, when there is no model
  std::vector<faces::FrameSpan> pieces;
  std::uint64_t total = 0;
  std::atomic<std::uint64_t> done{0};
};

// The start in milliseconds tells ffmpeg where to read, while the frame number is passed on as
// well so that score times are worked out from whole frames.
error::Result<TrackScores> score_piece(const Scorer& scorer, Shared& shared, const faces::FrameSpan& piece) {
  const Piece p{frame_time_ms(piece.first_frame, shared.settings.sample_fps), piece.frame_count};
  return score_range(scorer, shared.features, shared.speech, shared.proxy, p, piece.first_frame, shared.tracks,
                     shared.settings, shared.done, shared.total, shared.progress);
}

// The built-in scorer needs no session; the model's is opened per worker.
struct WorkerSession {
  std::optional<asd::AsdSession> model;
  const builtin::Cues* cues = nullptr;
  // The returned Scorer points into this session, so the session must stay alive and in place
  // while the Scorer is used.
  Scorer scorer() { return {model ? &*model : nullptr, cues}; }
};

error::Result<WorkerSession> open_session(const Shared& shared, unsigned threads) {
  // When cues are set they win, and the model file is not opened.
  if (shared.cues) return WorkerSession{std::nullopt, shared.cues};
  BROLVEK_TRY(session, asd::stage_session(shared.model, threads));
  return WorkerSession{std::move(*session), nullptr};
}

error::Result<std::vector<TrackScores>> run_pool(Shared& shared, std::size_t workers) {
  // Largest first: a clip's remainder piece is short, and handed out in time
  // order the short ones ended first and left a long one running alone.
  const auto sizes = faces::frame_counts(shared.pieces);
  // Each pool session gets one thread because the workers themselves run in parallel; run_single
  // gives its only session the whole CPU budget.
  return config::parallel::run_piece_workers_largest_first<TrackScores>(
      sizes, workers, [&] { return open_session(shared, 1); },
      [&](WorkerSession& session, std::size_t index) {
        return score_piece(session.scorer(), shared, shared.pieces[index]);
      },
      error::active_speaker("an active-speaker worker thread panicked"));
}

error::Result<std::vector<TrackScores>> run_single(Shared& shared, bool whole_video) {
  BROLVEK_TRY(session, open_session(shared, static_cast<unsigned>(config::parallel::cpu_budget_threads())));
  const Scorer scorer = session->scorer();
  std::vector<TrackScores> out;
  // Without a known length there are no pieces to walk, so one call with no piece decodes to the
  // end of the stream.
  if (whole_video) {
    BROLVEK_TRY(scores, score_range(scorer, shared.features, shared.speech, shared.proxy, std::nullopt, 0, shared.tracks,
                                    shared.settings, shared.done, shared.total, shared.progress));
    out.push_back(std::move(*scores));
    return out;
  }
  for (const auto& piece : shared.pieces) {
    BROLVEK_TRY(scores, score_piece(scorer, shared, piece));
    out.push_back(std::move(*scores));
  }
  return out;
}

// Ranges of 0-60000 and 90000-120000 ms give 90000. A range that ends before it starts counts as 0
// and does not reduce the sum.
std::int64_t time_to_score(const std::optional<std::vector<TimeRange>>& ranges, std::int64_t duration_ms) {
  if (!ranges) return duration_ms;
  std::int64_t total = 0;
  for (const auto& r : *ranges) total += std::max<std::int64_t>(r.end_ms - r.start_ms, 0);
  return total;
}

std::vector<SpeakerTrack> merge(const std::vector<faces::FaceTrack>& tracks, std::vector<TrackScores>& pieces) {
  TrackScores combined;
  for (auto& piece : pieces)
    for (auto& [id, list] : piece) {
      // Lists are joined in the order of the pieces and not sorted, so a track's times ascend only
      // if the pieces arrive in time order.
      auto& into = combined[id];
      into.insert(into.end(), list.begin(), list.end());
    }
  std::vector<SpeakerTrack> out;
  // Walks the face tracks, not the scores, so every track gets an entry in the same order. One
  // without scores keeps an empty list and a mean of 0.
  for (const auto& t : tracks) {
    SpeakerTrack track{t.id, t.person_id, {}, 0.0f};
    if (auto it = combined.find(t.id); it != combined.end()) track.scores = it->second;
    float sum = 0.0f;
    for (const auto& s : track.scores) sum += s.speaking;
    track.mean_score = track.scores.empty() ? 0.0f : sum / static_cast<float>(track.scores.size());
    out.push_back(std::move(track));
  }
  return out;
}

}  // namespace

// The count from faces::worker_count stands when it was forced by a readable environment value,
// calibrated, below 2, or meant for the built-in scorer. Only a model run outside those cases goes
// on to the GPU checks.
std::size_t worker_count(const fs::path& model, std::int64_t score_ms, bool builtin) {
  const auto calibration = calibrate::asd_calibration();
  const auto calibrated = calibration ? calibration->workers : std::nullopt;
  const std::size_t count = faces::worker_count(score_ms, kWorkerShareMs, "BROLVEK_ASD_WORKERS", calibrated);
  const char* forced = std::getenv("BROLVEK_ASD_WORKERS");
  // A calibrated count replaces the GPU cap below: it was measured here.
  if ((forced && config::parallel::parse_count(forced)) || count < 2 || calibrated || builtin) return count;
  if (asd::device_choice() == config::ort::GpuMode::CpuOnly) return count;
  // Whether the GPU works is known once a session tried it: open one to find out.
  if (!config::ort::gpu_unavailable()) (void)asd::stage_session(model, 1);
  // Sessions on one GPU only queue up past three.
  if (config::ort::gpu_unavailable() == false) return std::min(count, kGpuWorkerCap);
  return count;
}

std::vector<TrackWork> tracks_in_range(const std::vector<faces::FaceTrack>& tracks, std::int64_t start_ms,
                                       std::int64_t end_ms) {
  std::vector<TrackWork> out;
  for (const auto& t : tracks) {
    // A track with a single point covers no stretch of time, so it gets no scores and does not
    // count as a visible face.
    if (t.path.size() < 2) continue;
    // Both ends count as inside: for 1000-2000 ms, a track that ends at exactly 1000 is kept and
    // one that ends at 999 is not.
    if (t.path.back().ts_ms < start_ms || t.path.front().ts_ms > end_ms) continue;
    TrackWork w;
    // Points into the caller's tracks, which must stay unchanged while this work is in use.
    w.path = &t.path;
    w.id = t.id;
    w.first_ms = t.path.front().ts_ms;
    w.last_ms = t.path.back().ts_ms;
    out.push_back(std::move(w));
  }
  return out;
}

void push_score(TrackScores& scores, std::uint64_t track_id, std::int64_t ts_ms, float speaking) {
  scores[track_id].push_back({ts_ms, speaking});
}

error::Result<void> score_batch(TrackWork& work, const Scorer& scorer, const audio::FeatureSet& features,
                                TrackScores& scores) {
  // Callers may flush at any time: add_fixed does so before each fixed score and score_range once
  // at the end, often with nothing pending.
  if (work.pending.empty()) return {};
  // Only the first time and the number of frames are passed, so the pending frames must follow
  // each other without a gap.
  const auto rows = audio::features_for_frames(features, work.pending_ms.front(), work.pending.size());
  // Without a session the cues are dereferenced, so a Scorer must hold at least one of the two.
  BROLVEK_TRY(values, scorer.session
                          ? asd::asd_scores(*scorer.session, work.pending, rows)
                          : error::Result<std::vector<float>>(
                                builtin::frame_scores(*scorer.cues, work.id, work.pending_ms, work.pending, rows)));
  const std::size_t n = std::min(values->size(), work.pending_ms.size());
  for (std::size_t i = 0; i < n; ++i) {
    // A score that is not a number would make the stored analysis unreadable.
    if (!std::isfinite((*values)[i]))
      return error::fail(error::active_speaker(
          fmt::format("the model gave face track {} a score that is not a number at {} ms", work.id, work.pending_ms[i])));
    push_score(scores, work.id, work.pending_ms[i], (*values)[i]);
  }
  // Cleared only after every value was stored. Both lists go together so that their indexes keep
  // matching for the next batch.
  work.pending.clear();
  work.pending_ms.clear();
  return {};
}

error::Result<TrackScores> score_range(const Scorer& scorer, const audio::FeatureSet& features,
                                       const std::optional<SpeechWindows>& speech, const fs::path& proxy,
                                       const std::optional<Piece>& piece, std::uint64_t first_frame,
                                       const std::vector<faces::FaceTrack>& tracks, const AsdSettings& settings,
                                       std::atomic<std::uint64_t>& done, std::uint64_t total,
                                       const ProgressFn& progress) {
  // Without a piece the limits are the widest possible, so every track with two or more points
  // takes part.
  const std::int64_t start = piece ? piece->start_ms : std::numeric_limits<std::int64_t>::min();
  const std::int64_t end =
      piece ? frame_time_ms(first_frame + piece->frame_count, settings.sample_fps) : std::numeric_limits<std::int64_t>::max();
  auto work = tracks_in_range(tracks, start, end);
  TrackScores scores;
  // Holds pointers to the locals above, so it is valid only within this call.
  ScoringContext context{&work, &speech, scorer, &features, &scores, &done, total, &progress};
  BROLVEK_TRY_VOID(crops::crop_and_score(proxy, settings, piece, first_frame, context));
  // Crops are scored during decoding only when a batch fills up or a fixed score follows, so the
  // last ones of each track are still pending here.
  for (auto& w : work)
    BROLVEK_TRY_VOID(score_batch(w, scorer, features, scores));
  return scores;
}

error::Result<std::vector<SpeakerTrack>> score_ranges(const fs::path& model, const std::vector<faces::FaceTrack>& tracks,
                                                      const fs::path& proxy, const audio::FeatureSet& features,
                                                      std::int64_t duration_ms,
                                                      const std::optional<std::vector<TimeRange>>& ranges,
                                                      const std::optional<SpeechWindows>& speech_spans,
                                                      const AsdSettings& settings, const ProgressFn& progress,
                                                      const builtin::Cues* cues) {
  // Left unset when no spans are given, which in_speech reads as speech everywhere; a list that is
  // present but empty means no speech at all.
  std::optional<SpeechWindows> speech;
  if (speech_spans)
    speech = audio::speech_windows(*speech_spans, static_cast<std::int64_t>(settings.speech_pad_ms),
                                   static_cast<std::int64_t>(settings.speech_gap_ms));
  AsdSettings sized = settings;  // its decoder threads are set once the pool's size is known
  // Shared keeps a reference to sized, so the decoder threads set further down reach the workers.
  // Passing settings here would lose them.
  Shared shared{model, features, speech, proxy, tracks, sized, progress, cues, {}, 0, {0}};
  const bool whole_video = !ranges && duration_ms <= 0;
  std::vector<faces::FrameSpan> spans;
  if (ranges) {
    spans = faces::ranges_to_frames(*ranges, settings.sample_fps);
  } else if (duration_ms > 0) {
    // Rounded up so that a last partial frame is covered: 1010 ms at 25 per second is 25.25, which
    // gives 26 frames.
    const double frames = std::ceil(static_cast<double>(settings.sample_fps) * static_cast<double>(duration_ms) / 1000.0);
    spans.push_back({0, static_cast<std::uint64_t>(frames)});
  }
  for (const auto& s : spans) shared.total += s.frame_count;
  std::vector<TrackScores> pieces;
  // With no frames to score, no worker is sized and no session is opened; merge still returns
  // every track, with empty scores.
  if (whole_video || shared.total > 0) {
    const std::size_t workers = whole_video ? 1 : worker_count(model, time_to_score(ranges, duration_ms), cues != nullptr);
    // The workers' decoders share the budget's threads, as the faces stage's do.
    sized.decoder_threads = static_cast<std::uint32_t>(config::parallel::budget_share(config::parallel::cpu_budget_threads(), workers));
    // Must come before the run, since both ways of running read shared.pieces. For a whole video
    // spans is empty and run_single does not use the pieces.
    shared.pieces = faces::split_work(spans, workers);
    BROLVEK_TRY(scored, workers >= 2 ? run_pool(shared, workers) : run_single(shared, whole_video));
    pieces = std::move(*scored);
  }
  if (progress) progress(1.0);
  return merge(tracks, pieces);
}

}  // namespace pipeline::active_speaker
