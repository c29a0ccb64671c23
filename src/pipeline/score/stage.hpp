#pragma once
// The "score" stage: the job's planned clips (its "editplan.json", or when
// it has none, each moment of "candidates.json" played whole) are judged,
// ranked, and replace the job's clip rows in one transaction, best first,
// each with status "detected". Nothing is written before every judge request
// is done, so a failed or interrupted run leaves the earlier rows as they were.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "clients/llm.hpp"
#include "db/db.hpp"
#include "domain/pipeline_config.hpp"
#include "error/error.hpp"
#include "pipeline/peaks.hpp"
#include "pipeline/progress.hpp"
#include "pipeline/score/judge.hpp"
#include "pipeline/score/rank.hpp"
#include "store/clip.hpp"

namespace pipeline::score {

inline constexpr std::size_t kMaxKeep = 100;

// Each candidate as a clip of one range with default decisions.
std::vector<EditedClip> plain_edit_plan(std::vector<pipeline::detect::ClipCandidate> candidates);

// How many clips a job keeps: its max_clips (0 counts as 1, at most 100), else
// one per 150 s of video between 5 and 30, or 30 for an unknown length.
std::size_t keep_count(std::optional<std::uint32_t> max_clips, std::optional<double> duration_secs);

// The clip rows of the ranked clips, in order.
std::vector<store::clip::Clip> clip_rows(std::vector<ScoredClip> clips, std::string_view video_id,
                                         std::string_view job_id);

// Each clip's first start and last end moved off the words they would cut,
// into the video's silences or to a word's edge (`cuts::settle_edges` with
// the snap window): a clip begins and ends where no one is mid-word, and
// within the media (0 to `media_end_ms` when known).
void settle_clip_edges(std::vector<EditedClip>& clips, const pipeline::transcribe::Transcript& transcript,
                       const std::vector<pipeline::peaks::SilenceSpan>& silences,
                       std::optional<std::int64_t> media_end_ms = std::nullopt);

// The video's peaks as a view; none when missing or unreadable.
std::optional<PeaksView> read_peaks_view(std::string_view video_id);

error::Result<void> run_score_stage(db::Db& db, std::string_view video_id, std::string_view job_id,
                                    const domain::pipeline_config::DetectionConfig& detection,
                                    const domain::model_config::ModelConfig& model,
                                    clients::llm::SharedServerSlot& slot, const progress::ProgressFn& progress);

}  // namespace pipeline::score
