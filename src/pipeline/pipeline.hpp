#pragma once
// The pipeline's stage tables: every stage id with its fixed English label, in
// run order, for Get Clips runs and for transcriptions.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/pipeline_config.hpp"
#include "error/error.hpp"
#include "json/record.hpp"
#include "store/job.hpp"

namespace pipeline {

struct StageDef {
  std::string_view id;
  std::string_view label;
};

inline constexpr std::array<StageDef, 14> STAGES = {{
    {"source_prep", "Preparing source"},
    {"extract_audio", "Extracting audio"},
    {"peaks", "Extracting audio peaks"},
    {"transcribe", "Transcribing speech"},
    {"diarize", "Identifying speakers"},
    {"detect", "Detecting key moments"},
    {"edit", "Creating edit plan"},
    {"score", "Scoring virality"},
    {"shots", "Detecting scene cuts"},
    {"faces", "Detecting faces"},
    {"active_speaker", "Detecting active speaker"},
    {"fetch_master", "Preparing Full HD source"},
    {"render", "Finalizing clips"},
    {"cleanup", "Cleaning up"},
}};

inline constexpr std::array<StageDef, 5> TRANSCRIBE_STAGES = {{
    {"fetch_media", "Preparing media"},
    {"extract_audio", "Extracting audio"},
    {"transcribe", "Transcribing speech"},
    {"diarize", "Identifying speakers"},
    {"cleanup", "Cleaning up"},
}};

using domain::pipeline_config::PipelineConfig;
using store::job::JobKind;

// The English label of a stage id; an id no table knows is its own label.
std::string stage_label(std::string_view id);

// The stages a job runs, in table order. A transcription runs its whole table
// whatever configuration it carries; a clip job drops the face stages when its
// layout follows nobody, "edit" when the editing style is off and
// "fetch_master" below Full HD output. A clip job without a configuration is
// Internal "{kind} job has no pipeline config".
error::Result<std::vector<StageDef>> stages_for_job(JobKind kind, const std::optional<PipelineConfig>& config);

// Whether a layout puts anybody in a window the camera follows: every mode but
// the static and fit ones (an unknown mode text counts as following the speaker).
bool layout_follows_anybody(std::string_view mode);

// A job's configuration; none for a job that has none (transcriptions).
error::Result<std::optional<PipelineConfig>> job_config(const store::job::Job& job);

// One entry of get_pipeline_stages: {"id": ..., "label": ...}.
struct StageInfo {
  std::string id;
  std::string label;
};
constexpr auto describe_json(const StageInfo*) {
  using namespace json::record;
  return record<StageInfo>("StageInfo", field("id", &StageInfo::id), field("label", &StageInfo::label));
}

std::vector<StageInfo> collect_stages(const std::vector<StageDef>& stages);
nlohmann::ordered_json to_json(const StageInfo& info);
nlohmann::ordered_json to_json(const std::vector<StageInfo>& stages);

// The current UTC time as "YYYY-MM-DD HH:MM:SS.mmm", the stage-timing form.
std::string timestamp_now();

}  // namespace pipeline
