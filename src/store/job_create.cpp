// Creating jobs: a Get Clips run or a transcription with the video row of its
// source, in one transaction, and a rerun on a video already there.
#include <optional>
#include <string>
#include <variant>

#include "json/record.hpp"
#include "store/job.hpp"
#include "error/try.hpp"

namespace store::job {

namespace {

using db::Conn;
using db::done;
using db::pass;

// Whatever is not a UrlVideoSource is read as a FileVideoSource; std::get throws
// std::bad_variant_access if the variant holds anything else. Both branches bind the same twelve
// columns, so the value lists must stay in step with the SQL.
Result<void> insert_video(Conn& conn, const std::string& id, const VideoSourceInput& source) {
  if (const auto* url = std::get_if<UrlVideoSource>(&source)) {
    std::optional<std::string> thumbnail;
    // An empty thumbnail URL leaves the optional unset, so no empty string is bound for
    // thumbnail_path.
    if (!url->thumbnail_url.empty()) thumbnail = url->thumbnail_url;
    return done(conn.execute(
        "INSERT INTO video (id, title, source_type, source_id, source_path, local_path,\n"
        "duration_secs, width, height, fps, file_size_bytes, thumbnail_path)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        id, url->title, "url", url->extractor, url->url, nullptr, url->duration_secs, url->width, url->height,
        url->fps, nullptr, thumbnail));
  }
  const auto& file = std::get<FileVideoSource>(source);
  // A file is already on disk, so its path is bound twice, as source_path and as local_path, while
  // the URL branch binds nullptr for local_path.
  return done(conn.execute(
      "INSERT INTO video (id, title, source_type, source_id, source_path, local_path,\n"
      "duration_secs, width, height, fps, file_size_bytes, thumbnail_path)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
      id, file.file_name, "file", nullptr, file.path, file.path, file.duration_secs, file.width, file.height, file.fps,
      file.file_size_bytes, nullptr));
}

// Unlike the overload above, this one sets media_kind: a URL source is stored as 'audio' whatever
// it points to, a file by its has_video flag.
Result<void> insert_video(Conn& conn, const std::string& id, const MediaSourceInput& source) {
  auto none_if_empty = [](const std::string& text) {
    return text.empty() ? std::optional<std::string>{} : std::optional<std::string>(text);
  };
  if (const auto* url = std::get_if<UrlMediaSource>(&source)) {
    return done(conn.execute(
        "INSERT INTO video (id, title, source_type, source_id, source_path, duration_secs,\n"
        "thumbnail_path, media_kind)\n"
        "VALUES (?1, ?2, 'url', ?3, ?4, ?5, ?6, 'audio')",
        id, url->title, none_if_empty(url->extractor), url->url, url->duration_secs, none_if_empty(url->thumbnail_url)));
  }
  const auto& file = std::get<FileMediaSource>(source);
  // Nine values fill eleven columns: ?3 serves both source_path and local_path, and 'file' is a
  // literal.
  return done(conn.execute(
      "INSERT INTO video (id, title, source_type, source_path, local_path, duration_secs,\n"
      "width, height, fps, file_size_bytes, media_kind)\n"
      "VALUES (?1, ?2, 'file', ?3, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      id, file.file_name, file.path, file.duration_secs, file.width, file.height, file.fps, file.file_size_bytes,
      file.has_video ? "video" : "audio"));
}

Result<void> insert_job(Conn& conn, const std::string& id, const std::string& video_id, JobKind kind,
                        const std::optional<std::string>& config_text) {
  return done(conn.execute("INSERT INTO job (id, video_id, kind, pipeline_config) VALUES (?1, ?2, ?3, ?4)", id,
                              video_id, kind_text(kind), config_text));
}

// The type of Source picks the insert_video overload. The video row goes in first because the job
// row carries its id, and a failed insert ends the lambda before the next step.
template <class Source>
Result<Job> create_video_and_job(db::Db& db, const Source& source, JobKind kind,
                                 const std::optional<std::string>& config_text) {
  Conn conn = db.lock();
  std::string video_id = db::new_id();
  std::string job_id = db::new_id();
  return conn.transaction([&]() -> Result<Job> {
    if (auto video = insert_video(conn, video_id, source); !video) return pass(video);
    if (auto job = insert_job(conn, job_id, video_id, kind, config_text); !job) return pass(job);
    // Read back on the same connection, inside the transaction, so the returned Job also has the
    // columns that insert_job leaves to the database.
    return get_in(conn, job_id);
  });
}

}  // namespace

Result<Job> create_with_video(db::Db& db, const CreateJobInput& input) {
  // The configuration is serialised before any lock or insert, so one that cannot be written
  // leaves the database untouched.
  BROLVEK_TRY(config_text, json::record::write(input.pipeline_config));
  return create_video_and_job(db, input.source, JobKind::GetClips, std::optional<std::string>(*config_text));
}

Result<Job> create_transcription(db::Db& db, const CreateTranscriptionInput& input) {
  return create_video_and_job(db, input.source, JobKind::Transcribe, std::nullopt);
}

// Only a job row is added, pointing at the given video_id, so several jobs can share one video. A
// single insert needs no explicit transaction.
Result<Job> create_rerun(db::Db& db, std::string_view video_id, const PipelineConfig& pipeline_config) {
  BROLVEK_TRY(config_text, json::record::write(pipeline_config));
  std::string job_id = db::new_id();
  Conn conn = db.lock();
  if (auto job = insert_job(conn, job_id, std::string(video_id), JobKind::RerunGetClips, *config_text); !job) {
    return pass(job);
  }
  return get_in(conn, job_id);
}

}  // namespace store::job
