#pragma once
// Jobs: one row per processing run of a video (a Get Clips run, a rerun, or a
// transcription), their statuses, progress and stage outputs.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "domain/pipeline_config.hpp"
#include "error/error.hpp"
#include "json/record.hpp"
#include "store/clip.hpp"

namespace store::job {

using error::Result;
using Json = nlohmann::ordered_json;
using domain::pipeline_config::PipelineConfig;

enum class JobKind { GetClips, RerunGetClips, Transcribe };

std::string_view kind_text(JobKind kind);
// Exact, case-sensitive; anything else is Internal "unknown job kind: {}".
Result<JobKind> parse_kind(std::string_view text);

// A family of jobs: Get Clips and reruns, or transcriptions.
enum class JobScope { Clips, Transcribe };

constexpr auto describe_json(const JobScope*) {
  using namespace json::record;
  return enumeration<JobScope>("JobScope", name(JobScope::Clips, "clips"), name(JobScope::Transcribe, "transcribe"));
}

std::string_view scope_text(JobScope scope);
std::optional<JobScope> parse_scope(std::string_view text);
// The SQL condition that selects the family; empty for no scope.
std::string_view sql_filter(std::optional<JobScope> scope);

// Written exactly as the partial index on Get Clips jobs writes its condition,
// so that the library queries can use it.
inline constexpr std::string_view CLIP_KINDS = "('get-clips', 'rerun-get-clips')";
inline constexpr std::string_view COLUMNS =
    "id, video_id, kind, pipeline_config, status, current_stage, progress, artifacts, error_message, started_at, "
    "completed_at, created_at, updated_at, notice";

struct Job {
  std::string id;
  std::string video_id;
  JobKind kind = JobKind::GetClips;
  std::optional<PipelineConfig> pipeline_config;  // absent exactly for transcribe jobs
  std::string status;
  std::optional<std::string> current_stage;
  double progress = 0.0;
  std::map<std::string, std::string> artifacts;  // artifact kind -> path under the artifacts root
  std::optional<std::string> error_message;      // the stored form of the run's failure
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::string created_at;
  std::string updated_at;
  // What the user is told beside the run's clips: kNotEnglish when they were
  // chosen from a transcript the built-in English speech model made of
  // speech in another language.
  std::optional<std::string> notice;
};

constexpr auto describe_json(const JobKind*) {
  using namespace json::record;
  return enumeration<JobKind>("JobKind", name(JobKind::GetClips, "get-clips"),
                              name(JobKind::RerunGetClips, "rerun-get-clips"), name(JobKind::Transcribe, "transcribe"));
}

// The record the interface is given, described for its generated type; its
// JSON form writes these keys in this order (the failure as its localized
// message record, or the older text).
constexpr auto describe_json(const Job*) {
  using namespace json::record;
  return record<Job>("Job", field("id", &Job::id), field("video_id", &Job::video_id), field("kind", &Job::kind),
                     field("pipeline_config", &Job::pipeline_config), field("status", &Job::status),
                     field("current_stage", &Job::current_stage), field("progress", &Job::progress),
                     field("artifacts", &Job::artifacts), field("error_message", &Job::error_message),
                     field("notice", &Job::notice), field("started_at", &Job::started_at),
                     field("completed_at", &Job::completed_at), field("created_at", &Job::created_at),
                     field("updated_at", &Job::updated_at));
}

// The front-end's form: the fourteen fields, named as the columns.
Json to_json(const Job& job);

struct JobWithClips {
  Job job;
  std::vector<clip::Clip> clips;
};

Json to_json(const JobWithClips& job);

// ---------------------------------------------------------------- inputs

// The source of a new Get Clips video.
struct UrlVideoSource {
  std::string url, title, thumbnail_url, extractor;
  double duration_secs = 0;
  double fps = 0;
  std::uint32_t width = 0, height = 0;
};
struct FileVideoSource {
  std::string path, file_name;
  double duration_secs = 0;
  double fps = 0;
  std::uint32_t width = 0, height = 0;
  std::uint64_t file_size_bytes = 0;
};
using VideoSourceInput = std::variant<UrlVideoSource, FileVideoSource>;

struct CreateJobInput {
  VideoSourceInput source;
  PipelineConfig pipeline_config;
};

// The source of a transcription.
struct UrlMediaSource {
  std::string url, title, thumbnail_url, extractor;
  double duration_secs = 0;
};
struct FileMediaSource {
  std::string path, file_name;
  bool has_video = false;
  double duration_secs = 0;
  std::uint64_t file_size_bytes = 0;
  std::optional<std::uint32_t> width, height;
  std::optional<double> fps;
};
using MediaSourceInput = std::variant<UrlMediaSource, FileMediaSource>;

struct CreateTranscriptionInput {
  MediaSourceInput source;
};

// ---------------------------------------------------------------- operations

Result<Job> create_with_video(db::Db& db, const CreateJobInput& input);
Result<Job> create_transcription(db::Db& db, const CreateTranscriptionInput& input);
Result<Job> create_rerun(db::Db& db, std::string_view video_id, const PipelineConfig& pipeline_config);

// A missing id is the no-rows failure.
Result<Job> get(db::Db& db, std::string_view id);
// The same on a connection the caller already holds.
Result<Job> get_in(db::Conn& conn, std::string_view id);

Result<std::optional<Job>> latest_active(db::Db& db, std::optional<JobScope> scope);
Result<std::optional<Job>> latest_clip_job(db::Db& db, std::string_view video_id);
Result<std::vector<Job>> list_clip_jobs(db::Db& db, std::string_view video_id);
// How many Get Clips jobs and reruns the video has, of any status.
Result<std::int64_t> count_clip_jobs(db::Db& db, std::string_view video_id);
Result<std::vector<std::string>> ids_for_video(db::Db& db, std::string_view video_id);

Result<void> mark_running(db::Db& db, std::string_view id, std::string_view stage, double progress);
Result<void> set_progress(db::Db& db, std::string_view id, std::string_view stage, double progress);
Result<void> record_artifact(db::Db& db, std::string_view id, std::string_view key, std::string_view path);

// ---------------------------------------------------------------- ends of runs
//
// A run's end must be known whatever the disk does: a full disk that fails
// the last stage fails the write of that end too. An end the database does
// not take is kept in memory, laid over every read of the job's row (so the
// page sees the job ended, with its failure) and written by
// write_kept_ends once the database takes writes again. A new start of the
// job (mark_running) replaces a kept end; a kept end is lost with the process,
// and the next start-up finds the job paused, as after any exit mid-run.

enum class Outcome { Completed, Failed, Cancelled };

struct JobEnd {
  Outcome outcome = Outcome::Completed;
  std::optional<std::string> stored_error;  // the failure's stored text, for Failed
  std::string at;                           // when the run ended, as SQLite's datetime('now') writes it
};

// The end at this moment.
JobEnd end_now(Outcome outcome, std::optional<std::string> stored_error = std::nullopt);

// Writes the end; when the database refuses it, it is kept (see above) and
// the refusal returned.
Result<void> record_end(db::Db& db, std::string_view id, const JobEnd& end);
Result<void> mark_completed(db::Db& db, std::string_view id);
// None clears it.
Result<void> set_notice(db::Db& db, std::string_view id, const std::optional<std::string>& notice);
// `stored_error` is the failure's stored text.
Result<void> mark_failed(db::Db& db, std::string_view id, std::string_view stored_error);
Result<void> mark_cancelled(db::Db& db, std::string_view id);

// Writes the kept ends that the database now takes; how many are still kept.
std::size_t write_kept_ends(db::Db& db);
bool has_kept_ends();
// A job's status as its row says it, or as its kept end says it.
std::string status_with_kept_end(std::string_view id, std::string status);
// Marks every job left running by an earlier process as paused; the count.
Result<std::uint64_t> pause_running(db::Db& db);
// The start-up step around pause_running, with its log lines on standard error.
void reconcile_interrupted(db::Db& db);
// Deletes the job (its clips, drafts and timings by cascade); false when no row.
Result<bool> remove(db::Db& db, std::string_view id);

// Row reading on a statement positioned at a row of COLUMNS.
Result<Job> read_row(const db::Statement& row);

}  // namespace store::job
