/*
 * Asks a language model for the clip-worthy moments of a video's transcript and stores them as
 * candidates. run_detect_stage gathers the transcript, speakers, settings and model target, and
 * detect_moments does the work between them and the final write. It builds one system text, cuts
 * the transcript into windows by the room this text leaves, and has a worker pool call
 * detect_window on each. The workers share one DetectContext that holds bare pointers to the
 * transcript, the speakers and the tally, so these must outlive the pool's run. Writing comes
 * last, so an earlier failure stores nothing.
 */
#include "pipeline/detect/stage.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include <fmt/format.h>

#include "config/artifacts.hpp"
#include "error/try.hpp"

namespace pipeline::detect {

namespace {

using pipeline::transcribe::Transcript;

// Tokens the model server keeps spare beside the prompt, window and answer.
constexpr std::uint64_t kSpareTokens = 272;
// Both the floor in window_budget and a part of the minimum that detect_moments hands to
// check_fits; the two uses must stay equal.
constexpr std::uint64_t kMinWindowTokens = 1024;
constexpr std::size_t kDefaultWorkers = 2;
// Counts the first request too, so 2 means one repeat.
constexpr std::size_t kAnswerAttempts = 2;

// An overlap of 0.5 over 5 segments is 2.5 and gives 3. A negative or NaN product fails the
// comparison and gives 0, so the cast never sees one.
std::size_t overlap_segments(float overlap, std::size_t length) {
  const float k = std::round(overlap * static_cast<float>(length));  // halves away from zero
  return k > 0.0f ? static_cast<std::size_t>(k) : 0;
}

// False for an empty list as well, so a video without diarization and one where no segment has a
// speaker get the same prompt.
bool any_speaker(const SegmentSpeakers& speakers) {
  return std::ranges::any_of(speakers, [](const auto& s) { return s.has_value(); });
}

}  // namespace

error::Result<SpeakerContext> speaker_context(std::string_view video_id, std::size_t segment_count) {
  BROLVEK_TRY(diarization, config::artifacts::read_diarization(video_id));
  SpeakerContext context;
  // The outer result carries a read failure, the inner optional an absent file; only the first is
  // an error.
  if (!*diarization) return context;
  context.segment_speakers = segment_speakers((*diarization)->segments, segment_count);
  if (any_speaker(context.segment_speakers)) context.genders = known_speaker_genders((*diarization)->speakers);
  return context;
}

// With estimates {400, 400, 400, 400}, a budget of 1000 and overlap 0.5, the third segment would
// make 1200, so the first window is [0, 2). One segment is carried over each time, which gives [1,
// 3) and [2, 4).
std::vector<Window> token_windows(const std::vector<std::uint64_t>& estimates, std::uint64_t budget, float overlap) {
  std::vector<Window> windows;
  const auto n = estimates.size();
  std::size_t start = 0;
  while (start < n) {
    std::size_t end = start;
    std::uint64_t sum = 0;
    while (end < n) {
      sum += estimates[end];
      // The end > start test lets a segment larger than the budget form a window by itself.
      // Without it the window would be empty and start would never move.
      if (sum > budget && end > start) break;
      ++end;
    }
    windows.push_back({start, end});
    // Stepping back from the last segment would only add a window that lies wholly inside this
    // one.
    if (end == n) break;
    const auto back = overlap_segments(overlap, end - start);
    // The sizes are unsigned, so a step back beyond segment 0 has to be caught before the
    // subtraction.
    const std::size_t next = back >= end ? 0 : end - back;
    // Each window must start after the previous one. A one-segment window with overlap 0.5 steps
    // back 1, which is its own start, so the next window begins at its end instead.
    start = next <= start ? end : next;
  }
  return windows;
}

// With ctx 8192, a system text of 1000 tokens and max_tokens 2048, 3320 are used and 4872 left; a
// window_tokens of 4000 then decides. With ctx 4096 only 776 are left and the floor of 1024 is
// returned.
std::uint64_t window_budget(const DetectSettings& settings, std::string_view system) {
  const auto used = model_stage::text_tokens(system) + settings.max_tokens + kSpareTokens;
  const std::uint64_t left = used >= settings.ctx ? 0 : settings.ctx - used;
  return std::max(std::min(left, settings.window_tokens), kMinWindowTokens);
}

error::Result<std::vector<ClipCandidate>> detect_window(const Window& window, const DetectContext& context) {
  const auto user = window_transcript(*context.transcript, *context.segment_speakers, window.first, window.end);
  for (std::size_t attempt = 1;; ++attempt) {
    auto answer = context.backend->complete(context.system, user, context.schema, context.settings.max_tokens);
    // A failed request is returned at once; only an answer that arrived but did not parse leads to
    // the second attempt.
    if (!answer) return error::fail(model_stage::interrupted_if_cancelled(std::move(answer.error()), error::internal));
    auto clips = parse_clips(*answer, *context.transcript, context.min_ms);
    if (clips) return clips;
    // A model's stray answer is seldom repeated: the window is asked once more.
    fmt::print(stderr, "[detect] segments {}-{}: {}; {}\n", window.first, window.end, clips.error().text,
               attempt < kAnswerAttempts ? "asking again" : "skipping the window");
    if (attempt == kAnswerAttempts) return clips;
  }
}

// The pool calls this to tell a lost window from a failure that ends the run.
bool tolerated_window_failure(const error::AppError& e) {
  return config::parallel::is_tolerated(e) || is_unreadable_answer(e);
}

error::Result<std::vector<ClipCandidate>> detect_moments(const model_stage::ModelRun& run,
                                                         const Transcript& transcript, const SpeakerContext& speakers,
                                                         const DetectSettings& settings,
                                                         const progress::ProgressFn& progress) {
  // Nothing to ask about is a success, reached before any model is opened.
  if (transcript.segments.empty()) return std::vector<ClipCandidate>{};
  DetectContext context;
  context.system =
      build_prompt(settings, transcript.language, any_speaker(speakers.segment_speakers), speakers.genders);
  // A system text of 1000 tokens with max_tokens 2048 needs at least 1000 + 2048 + 272 + 1024 =
  // 4344. The check precedes window_budget, whose floor would otherwise hide that nothing is left.
  const auto least = model_stage::text_tokens(context.system) + settings.max_tokens + kSpareTokens + kMinWindowTokens;
  BROLVEK_TRY_VOID(model_stage::check_fits(run.target, least, settings.ctx, "the detection prompt", error::detect));
  const auto windows = token_windows(segment_token_estimates(transcript.segments),
                                     window_budget(settings, context.system), settings.overlap);

  BROLVEK_TRY(model, model_stage::open_model(run, windows.size(), kDefaultWorkers, "BROLVEK_DETECT_WORKERS",
                                             "BROLVEK_DETECT_DISABLE_GPU", settings.ctx));
  config::parallel::WorkerTally tally;
  context.transcript = &transcript;
  context.segment_speakers = &speakers.segment_speakers;
  context.backend = model->backend;
  context.schema = clips_schema();
  context.settings = settings;
  context.min_ms = static_cast<std::int64_t>(settings.min_secs) * 1000;
  context.tally = &tally;

  BROLVEK_TRY(found, config::parallel::run_detect_workers<Window, ClipCandidate>(std::span<const Window>(windows),
                                                                         model->concurrency, context, detect_window, tally,
                                                                         progress, tolerated_window_failure));
  BROLVEK_TRY_VOID(config::parallel::first_tolerated_error(tally));
  // No moment anywhere says little when a window went unanswered: it may
  // have held them all.
  if (found->empty()) {
    // An empty list is a valid result only when no window failed.
    if (auto failed = config::parallel::take_first_error(tally)) return error::fail(std::move(*failed));
  }
  if (const auto failed = tally.failed.load(); failed > 0)
    fmt::print(stderr, "[detect] {}/{} chunks failed and were skipped\n", failed, windows.size());
  return found;
}

// Fields not set here, such as ctx, max_tokens and overlap, keep the defaults of DetectSettings.
DetectSettings detect_settings(const domain::pipeline_config::DetectionConfig& detection) {
  DetectSettings settings;
  settings.content_type = detection.genre;
  settings.prompt = detection.prompt;
  settings.min_secs = detection.clip_length[0];
  settings.max_secs = detection.clip_length[1];
  return settings;
}

// The caller's make_error sets the error kind for a missing transcript only; a failed read is
// passed on unchanged.
error::Result<Transcript> require_transcript(std::string_view video_id, error::AppError (*make_error)(std::string)) {
  const auto path = config::artifacts::video_artifact_path(video_id, config::artifacts::ArtifactKind::Transcript);
  BROLVEK_TRY(transcript, config::artifacts::read_transcript(path));
  if (!*transcript) return error::fail(make_error("no transcript for video \u2014 run transcribe first"));
  return std::move(**transcript);
}

error::Result<void> run_detect_stage(db::Db& db, std::string_view video_id, std::string_view job_id,
                                     const domain::pipeline_config::DetectionConfig& detection,
                                     const domain::model_config::ModelConfig& model,
                                     clients::llm::SharedServerSlot& slot, const progress::ProgressFn& progress) {
  BROLVEK_TRY(transcript, require_transcript(video_id, error::detect));
  // The segment count keeps the speaker list in step with the transcript, since windows index both
  // by the same segment numbers.
  BROLVEK_TRY(speakers, speaker_context(video_id, transcript->segments.size()));
  const auto settings = detect_settings(detection);
  BROLVEK_TRY(target, clients::llm::resolve_model(db, model));
  const model_stage::ModelRun run{fmt::format("brolvek-detect-{}", job_id), std::move(*target), &slot,
                                  model_stage::stage_calibration(false)};
  BROLVEK_TRY(found, detect_moments(run, *transcript, *speakers, settings, progress));
  return write_candidates(video_id, job_id, *found);
}

}  // namespace pipeline::detect
