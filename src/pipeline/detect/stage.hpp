#pragma once
// The "detect" stage: the video's transcript is cut into overlapping windows
// that fit the model's context, every window is sent to the model on a pool
// of workers, and the moments of all answers, in window order, become the
// job's "candidates.json".
//
// A window whose answer does not read is asked once more. A cloud failure of
// a transient kind, or an answer that still does not read, costs only its
// window (no moments); the stage fails with the first of them when no window
// gave a moment. Any other failure, every local server failure included,
// fails the stage and stops the other workers before their next window;
// nothing is written then, so a resume runs it again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clients/llm.hpp"
#include "db/db.hpp"
#include "domain/pipeline_config.hpp"
#include "error/error.hpp"
#include "pipeline/detect.hpp"
#include "pipeline/detect/prompt.hpp"
#include "pipeline/model_stage.hpp"
#include "config/parallel.hpp"
#include "pipeline/progress.hpp"

namespace pipeline::detect {

// Who speaks in each transcript segment, and the known voice genders.
struct SpeakerContext {
  SegmentSpeakers segment_speakers;  // empty when the video has no diarization
  std::vector<SpeakerInfo> genders;  // male and female speakers only
};

// From the video's "diarize.json" (none gives an empty context; a damaged
// file fails). Genders only when some segment has a speaker.
error::Result<SpeakerContext> speaker_context(std::string_view video_id, std::size_t segment_count);

// Segments [first, end) of the transcript.
struct Window {
  std::size_t first = 0;
  std::size_t end = 0;
  bool operator==(const Window&) const = default;
};

// Windows whose estimates sum to at most `budget` (each takes at least its
// first segment), each next one starting round(overlap × length) segments
// before the previous end.
std::vector<Window> token_windows(const std::vector<std::uint64_t>& estimates, std::uint64_t budget, float overlap);

// Window tokens left by a system text: ctx − (its tokens + answer + 272),
// at most window_tokens, at least 1024.
std::uint64_t window_budget(const DetectSettings& settings, std::string_view system);

// What every worker of one run shares; read-only but for the tally.
struct DetectContext {
  const pipeline::transcribe::Transcript* transcript = nullptr;
  const SegmentSpeakers* segment_speakers = nullptr;
  clients::llm::LlmBackend backend;
  std::string system;
  nlohmann::json schema;
  DetectSettings settings;
  std::int64_t min_ms = 0;
  config::parallel::WorkerTally* tally = nullptr;
};

// One window: its request and the moments of the answer; an answer that does
// not read is asked for once more, and each one is logged, cut short.
error::Result<std::vector<ClipCandidate>> detect_window(const Window& window, const DetectContext& context);

// The failures that cost only their window: the pool's tolerated ones and an
// answer that did not read.
bool tolerated_window_failure(const error::AppError& e);

// The moments of the whole transcript, in window order.
error::Result<std::vector<ClipCandidate>> detect_moments(const model_stage::ModelRun& run,
                                                         const pipeline::transcribe::Transcript& transcript,
                                                         const SpeakerContext& speakers,
                                                         const DetectSettings& settings,
                                                         const progress::ProgressFn& progress);

// The stage's settings for a job's detection section.
DetectSettings detect_settings(const domain::pipeline_config::DetectionConfig& detection);

// The video's transcript; a missing one is `make_error("no transcript for
// video — run transcribe first")`.
error::Result<pipeline::transcribe::Transcript> require_transcript(std::string_view video_id,
                                                                   error::AppError (*make_error)(std::string));

// The whole stage for one job; writes "candidates.json".
error::Result<void> run_detect_stage(db::Db& db, std::string_view video_id, std::string_view job_id,
                                     const domain::pipeline_config::DetectionConfig& detection,
                                     const domain::model_config::ModelConfig& model,
                                     clients::llm::SharedServerSlot& slot, const progress::ProgressFn& progress);

}  // namespace pipeline::detect
