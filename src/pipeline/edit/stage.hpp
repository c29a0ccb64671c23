#pragma once
// The "edit" stage: the job's candidates are narrowed to moments that do not
// repeat each other, each moment is sent to the model with its stretch of the
// transcript on a pool of workers, and the answers, resolved into planned
// clips in moment order, become the job's "editplan.json".
//
// A cloud failure of a transient kind gives its moment the plain cut; the
// stage fails with the first of them when no moment got an answer. Any other
// failure, every local server failure included, fails the stage and nothing
// is written. An answer that cannot be used is no failure: it becomes the
// plain cut inside the resolution.
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "domain/pipeline_config.hpp"
#include "error/error.hpp"
#include "pipeline/detect/stage.hpp"
#include "pipeline/edit/plan.hpp"
#include "pipeline/edit/prompt.hpp"
#include "pipeline/model_stage.hpp"
#include "config/parallel.hpp"
#include "pipeline/progress.hpp"

namespace pipeline::edit {

// Longest first, each dropped when its overlap (intersection over union) with
// a kept one is above `threshold`; the kept ones in start order.
std::vector<ClipCandidate> select_moments(const std::vector<ClipCandidate>& candidates, float threshold);

// The moment's transcript segments [first, end): from the first that ends
// after its start (the first segment when none does) to before the first that
// starts at or after its end; at least one when there are any.
std::pair<std::size_t, std::size_t> moment_window(const pipeline::transcribe::Transcript& transcript,
                                                  const ClipCandidate& moment);

// The media the stage may offer: songs, footage and images.
struct MediaLists {
  std::vector<Asset> songs;
  std::vector<Asset> footage;
  std::vector<Asset> images;
};

// What every worker of one run shares, read-only but for the tally.
struct EditWorkerContext {
  const pipeline::transcribe::Transcript* transcript = nullptr;
  const pipeline::detect::SegmentSpeakers* segment_speakers = nullptr;
  clients::llm::LlmBackend backend;
  const clients::llm::LlmTarget* target = nullptr;
  std::string system;
  nlohmann::json schema;
  EditSettings settings;
  PromptCatalogs catalogs;
  config::parallel::WorkerTally* tally = nullptr;
};

// One moment: its request and the resolution of the answer.
error::Result<EditedClip> edit_moment(const ClipCandidate& moment, const EditWorkerContext& context);

// The planned clips of the candidates, one per selected moment.
error::Result<std::vector<EditedClip>> edit_moments(const model_stage::ModelRun& run,
                                                    const pipeline::transcribe::Transcript& transcript,
                                                    const std::vector<ClipCandidate>& candidates,
                                                    const pipeline::detect::SpeakerContext& speakers,
                                                    const EditSettings& settings, const MediaLists& media,
                                                    const progress::ProgressFn& progress);

// The stage's settings from the job's detection and editing-style sections.
EditSettings edit_settings(const domain::pipeline_config::DetectionConfig& detection,
                           const domain::pipeline_config::EditingStyleConfig& style);

// The songs (unless the music choice is "none"), footage and images (only
// with B-roll on) of the library, narrowed by the style's pools when a pool
// matches anything.
error::Result<MediaLists> media_lists(db::Db& db, const EditSettings& settings);

// The whole stage for one job; writes "editplan.json".
error::Result<void> run_edit_stage(db::Db& db, std::string_view video_id, std::string_view job_id,
                                   const domain::pipeline_config::DetectionConfig& detection,
                                   const domain::pipeline_config::EditingStyleConfig& style,
                                   const domain::model_config::ModelConfig& model,
                                   clients::llm::SharedServerSlot& slot, const progress::ProgressFn& progress);

}  // namespace pipeline::edit
