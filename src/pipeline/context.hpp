#pragma once
// What every stage of one job receives: the job and its video, the job's
// configuration, its stage list, the cache folders and the job's shared
// language-model slot. Filled by start_pipeline and completed and owned by the
// job thread, which lends it to one stage at a time.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/llm.hpp"
#include "db/db.hpp"
#include "domain/pipeline_config.hpp"
#include "lib/state.hpp"
#include "pipeline/peaks/stage.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/progress.hpp"
#include "store/job.hpp"

namespace pipeline::context {

using SpeechSource = peaks::MediaStretch;

struct JobRunContext {
  lib::App* app = nullptr;           // events and managed state; outlives every job
  std::optional<db::Db> db;          // taken from the managed state by the job thread
  std::string job_id;                // also the key the single-operation slot is held under
  std::string video_id;
  store::job::JobKind kind = store::job::JobKind::GetClips;
  std::optional<domain::pipeline_config::PipelineConfig> config;  // absent for transcriptions
  std::vector<StageDef> stages;
  std::size_t start_index = 0;       // every run starts at the first stage; resume is by skipping
  std::filesystem::path proxies_dir;
  std::filesystem::path media_dir;
  std::filesystem::path masters_dir;
  std::filesystem::path audio_dir;
  clients::llm::SharedServerSlot llm_slot;  // filled by the job thread
  // Set by the job's stage plan when the speech audio is cut from the source
  // file itself, so extraction need not wait for the proxy.
  std::optional<SpeechSource> speech_source;
  std::shared_ptr<progress::ProgressFloor> sent = std::make_shared<progress::ProgressFloor>();
};

// The four cache folders under the data directory ("cache"/"proxies", ...).
// Only paths: the stages that write into a folder create it.
struct CacheDirs {
  std::filesystem::path proxies;
  std::filesystem::path media;
  std::filesystem::path masters;
  std::filesystem::path audio;
};
CacheDirs cache_dirs(const std::filesystem::path& data_dir);

// The context of a job about to start, everything but `db` and `llm_slot`.
JobRunContext make_context(lib::App& app, const store::job::Job& job,
                           std::optional<domain::pipeline_config::PipelineConfig> config,
                           std::vector<StageDef> stages);

// The job thread's own completion: the database from the managed state and the
// shared-server plan (off without a configuration).
void complete_context(JobRunContext& ctx, db::Db db);

}  // namespace pipeline::context
