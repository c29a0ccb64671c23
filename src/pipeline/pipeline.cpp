/*
 * Narrows the constant stage tables to the stages one job runs and turns that list into JSON.
 * stages_for_job copies table entries, collect_stages makes owned strings of their views, and
 * to_json writes those out in the same order. Nothing here keeps state between calls.
 */
#include "pipeline/pipeline.hpp"

#include <fmt/chrono.h>
#include <fmt/core.h>

#include <chrono>
#include <ctime>

namespace pipeline {

namespace {

using domain::pipeline_config::RenderQuality;

bool is_face_stage(std::string_view id) { return id == "shots" || id == "faces" || id == "active_speaker"; }

}  // namespace

std::string stage_label(std::string_view id) {
  for (const auto& stage : STAGES) {
    if (stage.id == id) return std::string(stage.label);
  }
  // The ids found in both tables carry the same label in each, so the search order changes no
  // answer.
  for (const auto& stage : TRANSCRIBE_STAGES) {
    if (stage.id == id) return std::string(stage.label);
  }
  return std::string(id);
}

bool layout_follows_anybody(std::string_view mode) {
  // The comparison is exact: only these two spellings of each mode count, so "STATIC" would be
  // taken as following.
  return mode != "static" && mode != "Static" && mode != "fit" && mode != "Fit";
}

error::Result<std::vector<StageDef>> stages_for_job(JobKind kind, const std::optional<PipelineConfig>& config) {
  if (kind == JobKind::Transcribe) return std::vector<StageDef>(TRANSCRIBE_STAGES.begin(), TRANSCRIBE_STAGES.end());
  if (!config) return error::fail(error::internal(fmt::format("{} job has no pipeline config", store::job::kind_text(kind))));

  // A ratio of "none" drops the face stages even when the mode follows somebody.
  const bool faces = config->layout.ratio != "none" && layout_follows_anybody(config->layout.mode);
  const bool editing = config->editing_style.enabled;
  const bool full_hd = config->layout.quality == RenderQuality::FullHd;

  std::vector<StageDef> stages;
  // Stages are only left out, never moved. With a static layout, editing off and output below Full
  // HD, five of the 14 drop and nine remain.
  for (const auto& stage : STAGES) {
    if (!faces && is_face_stage(stage.id)) continue;
    if (!editing && stage.id == "edit") continue;
    if (!full_hd && stage.id == "fetch_master") continue;
    stages.push_back(stage);
  }
  return stages;
}

error::Result<std::optional<PipelineConfig>> job_config(const store::job::Job& job) { return job.pipeline_config; }

std::vector<StageInfo> collect_stages(const std::vector<StageDef>& stages) {
  std::vector<StageInfo> infos;
  infos.reserve(stages.size());
  for (const auto& stage : stages) infos.push_back({std::string(stage.id), std::string(stage.label)});
  return infos;
}

nlohmann::ordered_json to_json(const StageInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = info.id;
  out["label"] = info.label;
  return out;
}

nlohmann::ordered_json to_json(const std::vector<StageInfo>& stages) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& info : stages) out.push_back(to_json(info));
  return out;
}

std::string timestamp_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder keeps the part below a second: 1700000000007 ms gives 7, printed as "007".
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03}", utc, millis);
}

}  // namespace pipeline
