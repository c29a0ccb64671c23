#pragma once
// What every stage of one job receives: the job and its video, the job's
// configuration, its stage list, the cache folders and the job's shared
// language-model slot. Filled by start_pipeline and completed and owned by the
// job thread, which lends it to one stage at a time.
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clients/ffmpeg_probe.hpp"
#include "clients/llm.hpp"
#include "db/db.hpp"
#include "domain/pipeline_config.hpp"
#include "app/state.hpp"
#include "pipeline/peaks/stage.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/progress.hpp"
#include "store/job.hpp"

namespace pipeline::context {

using SpeechSource = peaks::MediaStretch;

// The source file read in place of the proxy until the proxy is made: the
// picture analyses seek into it, and the clips (HD and Full HD alike) take
// their picture from it, and their sound until the proxy is made.
struct PictureSource {
  std::filesystem::path path;
  std::int64_t offset_ms = 0;        // where the proxy's stretch begins in it
  clients::ffmpeg::ProbeInfo proxy;  // what the proxy will be: size, rate, length
};

// The stages of a job that have ended well, kept by the job thread, for a
// stage that reads another's output only part-way through its own work: the
// faces stage samples its frames beside the shot detection and needs the
// cuts only to track.
struct StageEnds {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> done;
};

struct JobRunContext {
  app::App* app = nullptr;           // events and managed state; outlives every job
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
  std::filesystem::path downloads_dir;
  std::filesystem::path audio_dir;
  clients::llm::SharedServerSlot llm_slot;  // filled by the job thread
  // Set by the job's stage plan when the speech audio is cut from the source
  // file itself, so extraction need not wait for the proxy.
  std::optional<SpeechSource> speech_source;
  // Set by the plan when the pictures are read from the source file too, so
  // the picture stages and the render need not wait for the proxy. For a
  // link not downloaded yet, both are set by "source_prep" once its download
  // (the link's source file) is made: every stage waits for it then.
  std::optional<PictureSource> picture_source;
  std::shared_ptr<progress::ProgressFloor> sent = std::make_shared<progress::ProgressFloor>();
  std::shared_ptr<StageEnds> ends = std::make_shared<StageEnds>();
};

// Notes that `stage` ended well and wakes whoever waits for it.
void mark_ended(StageEnds& ends, std::string_view stage);

// Blocks until `stage` of the job has ended well; at once when the job's list
// lacks it. False when a stop was asked meanwhile (a cancel, a shutdown, or
// the job stopping its stages after a failure); `stopped` is read every 100 ms.
bool wait_for_stage(const JobRunContext& ctx, std::string_view stage, const std::function<bool()>& stopped);

// The cache folders under the data directory ("cache"/"proxies", ...).
// Only paths: the stages that write into a folder create it.
struct CacheDirs {
  std::filesystem::path proxies;
  std::filesystem::path media;
  std::filesystem::path masters;
  std::filesystem::path audio;
  std::filesystem::path downloads;  // a link's video, downloaded whole
};
CacheDirs cache_dirs(const std::filesystem::path& data_dir);

// The context of a job about to start, everything but `db` and `llm_slot`.
JobRunContext make_context(app::App& app, const store::job::Job& job,
                           std::optional<domain::pipeline_config::PipelineConfig> config,
                           std::vector<StageDef> stages);

// The job thread's own completion: the database from the managed state and the
// shared-server plan (off without a configuration).
void complete_context(JobRunContext& ctx, db::Db db);

}  // namespace pipeline::context
