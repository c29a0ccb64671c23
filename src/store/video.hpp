#pragma once
// Videos: one row per source medium (an imported file or a downloaded link),
// the Get Clips library pages and a video's details.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "error/error.hpp"
#include "json/record.hpp"
#include "store/job.hpp"

namespace store::video {

using error::Result;
using Json = nlohmann::ordered_json;

inline constexpr std::string_view COLUMNS =
    "id, title, source_type, source_id, source_path, local_path, duration_secs, width, height, fps, "
    "file_size_bytes, thumbnail_path, created_at, updated_at, media_kind";

struct Video {
  std::string id;
  std::string title;
  std::string source_type;  // "file" or "url"
  std::optional<std::string> source_id;
  std::string source_path;
  std::optional<std::string> local_path;
  std::optional<double> duration_secs;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<double> fps;
  std::optional<std::int64_t> file_size_bytes;
  std::optional<std::string> thumbnail_path;
  std::string created_at;
  std::string updated_at;
  std::string media_kind;  // "video" or "audio"
};

// The record the interface is given, described for its generated type; its
// JSON form writes these keys in this order.
constexpr auto describe_json(const Video*) {
  using namespace json::record;
  return record<Video>("Video", field("id", &Video::id), field("title", &Video::title),
                       field("source_type", &Video::source_type), field("source_id", &Video::source_id),
                       field("source_path", &Video::source_path), field("local_path", &Video::local_path),
                       field("duration_secs", &Video::duration_secs), field("width", &Video::width),
                       field("height", &Video::height), field("fps", &Video::fps),
                       field("file_size_bytes", &Video::file_size_bytes),
                       field("thumbnail_path", &Video::thumbnail_path), field("created_at", &Video::created_at),
                       field("updated_at", &Video::updated_at), field("media_kind", &Video::media_kind));
}

// The pipeline's view of where a video comes from.
struct VideoSource {
  std::string source_type;
  std::string source_path;
  std::optional<std::string> local_path;
  std::optional<double> duration_secs;
};

// One entry of the Get Clips library.
struct VideoListRow {
  Video video;
  std::uint32_t clip_count = 0;       // every clip of the video, over all its jobs
  std::optional<std::string> status;  // of the video's newest Get Clips or rerun job
};
constexpr auto describe_json(const VideoListRow*) {
  using namespace json::record;
  return record<VideoListRow>("VideoListRow", field("video", &VideoListRow::video),
                              field("clip_count", &VideoListRow::clip_count), field("status", &VideoListRow::status));
}

struct VideoDetails {
  Video video;
  std::vector<job::JobWithClips> jobs;
};

Json to_json(const Video& video);
Json to_json(const VideoListRow& row);
Json to_json(const VideoDetails& details);

// Reads columns 0 to 14 of a row of COLUMNS.
Result<Video> from_row(const db::Statement& row);
// COLUMNS with each name prefixed by `alias` and a dot.
std::string columns_with_alias(std::string_view alias);

Result<VideoSource> source_info(db::Db& db, std::string_view id);
Result<void> set_local_path(db::Db& db, std::string_view id, std::string_view path);
Result<void> clear_local_path(db::Db& db, std::string_view id);
// A missing id is the no-rows failure.
Result<Video> get(db::Db& db, std::string_view id);
Result<std::vector<VideoListRow>> list_page(db::Db& db, std::uint32_t limit, std::uint32_t offset);
Result<std::uint32_t> count(db::Db& db);
// Deletes the video and, by cascade, its jobs, clips, drafts, timings and transcript.
Result<bool> remove(db::Db& db, std::string_view id);
// Whether a row has the id.
Result<bool> exists(db::Db& db, std::string_view id);
// Every video's id.
Result<std::vector<std::string>> all_ids(db::Db& db);
// The video with its clip jobs (newest first) and each job's clips.
Result<VideoDetails> details(db::Db& db, std::string_view id);

}  // namespace store::video
