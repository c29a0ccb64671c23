/*
 * Reads and writes the video table, builds the library page and a video's details, and turns them
 * into JSON. from_row reads by position, so it, COLUMNS and the column numbers in list_page have
 * to change together. list_page and count choose videos by the same EXISTS test, so the total
 * agrees with the pages. details is put together from get and the job and clip stores, with one
 * clip read per job.
 */
#include "store/video.hpp"

#include <fmt/core.h>

#include "store/row_json.hpp"
#include "error/try.hpp"

namespace store::video {

namespace {

using db::Conn;
using db::pass;
using db::Statement;

// Out-of-range counts stop at the bounds: -3 becomes 0, and 4294967296 becomes 4294967295 instead
// of wrapping to 0. The cast keeps the comparison signed.
std::uint32_t clamp_count(std::int64_t n) {
  if (n < 0) return 0;
  if (n > static_cast<std::int64_t>(UINT32_MAX)) return UINT32_MAX;
  return static_cast<std::uint32_t>(n);
}

}  // namespace

// ---------------------------------------------------------------- JSON forms

Json to_json(const Video& v) {
  Json out = Json::object();
  out["id"] = v.id;
  out["title"] = v.title;
  out["source_type"] = v.source_type;
  out["source_id"] = row_json::optional(v.source_id);
  out["source_path"] = v.source_path;
  out["local_path"] = row_json::optional(v.local_path);
  out["duration_secs"] = row_json::optional(v.duration_secs);
  out["width"] = row_json::optional(v.width);
  out["height"] = row_json::optional(v.height);
  out["fps"] = row_json::optional(v.fps);
  out["file_size_bytes"] = row_json::optional(v.file_size_bytes);
  out["thumbnail_path"] = row_json::optional(v.thumbnail_path);
  out["created_at"] = v.created_at;
  out["updated_at"] = v.updated_at;
  out["media_kind"] = v.media_kind;
  return out;
}

Json to_json(const VideoListRow& row) {
  Json out = Json::object();
  out["video"] = to_json(row.video);
  out["clip_count"] = row.clip_count;
  out["status"] = row_json::optional(row.status);
  return out;
}

Json to_json(const VideoDetails& details) {
  Json out = Json::object();
  out["video"] = to_json(details.video);
  // Starts as an array so that a video without jobs gives [] and not null.
  Json jobs = Json::array();
  // The loop variable hides the namespace job, but a name before :: is looked up only among
  // namespaces and types, so the call still finds it.
  for (const auto& job : details.jobs) jobs.push_back(job::to_json(job));
  out["jobs"] = std::move(jobs);
  return out;
}

// ---------------------------------------------------------------- rows

Result<Video> from_row(const Statement& row) {
  Video v;
  // Each helper names Result<void> as its return type, because the list below needs elements of
  // one type.
  auto take_text = [&](int col, std::string& out) -> Result<void> {
    BROLVEK_TRY(value, row.text(col));
    out = std::move(*value);
    return {};
  };
  auto take_optional_text = [&](int col, std::optional<std::string>& out) -> Result<void> {
    BROLVEK_TRY(value, row.optional_text(col));
    out = std::move(*value);
    return {};
  };
  auto take = [](auto value, auto& out) -> Result<void> {
    if (!value) return pass(value);
    out = std::move(*value);
    return {};
  };
  // All fifteen reads run, left to right, before the loop looks at the first result; the failure
  // returned is the one with the lowest column. A failed read leaves its field as it was, and v is
  // then dropped.
  for (auto step : {take_text(0, v.id), take_text(1, v.title), take_text(2, v.source_type),
                    take_optional_text(3, v.source_id), take_text(4, v.source_path),
                    take_optional_text(5, v.local_path), take(row.optional_real(6), v.duration_secs),
                    take(row.optional_u32(7), v.width), take(row.optional_u32(8), v.height),
                    take(row.optional_real(9), v.fps), take(row.optional_integer(10), v.file_size_bytes),
                    take_optional_text(11, v.thumbnail_path), take_text(12, v.created_at),
                    take_text(13, v.updated_at), take_text(14, v.media_kind)}) {
    if (!step) return pass(step);
  }
  return v;
}

std::string columns_with_alias(std::string_view alias) {
  std::string out;
  std::string_view rest = COLUMNS;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view name = rest.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!out.empty()) out += ", ";
    out += fmt::format("{}.{}", alias, name);
    // After the last name comma is npos, and npos + 1 wraps to 0; without this case rest would
    // stay the same and the loop would not end.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return out;
}

// ---------------------------------------------------------------- operations

Result<VideoSource> source_info(db::Db& db, std::string_view id) {
  Conn conn = db.lock();
  // The numbers 0 to 3 count this SELECT's own four columns, not those of COLUMNS.
  return conn.query_one(
      "SELECT source_type, source_path, local_path, duration_secs FROM video WHERE id = ?1",
      [](const Statement& row) -> Result<VideoSource> {
        VideoSource source;
        BROLVEK_TRY(type, row.text(0));
        BROLVEK_TRY(path, row.text(1));
        BROLVEK_TRY(local, row.optional_text(2));
        BROLVEK_TRY(duration, row.optional_real(3));
        return VideoSource{std::move(*type), std::move(*path), std::move(*local), *duration};
      },
      id);
}

Result<void> set_local_path(db::Db& db, std::string_view id, std::string_view path) {
  Conn conn = db.lock();
  return db::done(
      conn.execute("UPDATE video SET local_path = ?2, updated_at = datetime('now') WHERE id = ?1", id, path));
}

// Stores NULL, not empty text, so that from_row and source_info read the path as none.
Result<void> clear_local_path(db::Db& db, std::string_view id) {
  Conn conn = db.lock();
  return db::done(conn.execute("UPDATE video SET local_path = NULL, updated_at = datetime('now') WHERE id = ?1", id));
}

Result<Video> get(db::Db& db, std::string_view id) {
  Conn conn = db.lock();
  // from_row is passed by name, which works only while it has no overload in this namespace.
  return conn.query_one(fmt::format("SELECT {} FROM video WHERE id = ?1", COLUMNS), from_row, id);
}

// Columns 0 to 14 are the video, 15 the clip count, 16 and 17 the newest clip job's status and id.
// Both job subqueries sort alike, with the id breaking ties, so they pick the same job. A video
// with only other kinds of jobs isn't listed.
Result<std::vector<VideoListRow>> list_page(db::Db& db, std::uint32_t limit, std::uint32_t offset) {
  std::string sql = fmt::format(
      "SELECT {0},\n"
      "(SELECT COUNT(*) FROM clip c WHERE c.video_id = v.id) AS clip_count,\n"
      "(SELECT j.status FROM job j WHERE j.video_id = v.id AND j.kind IN {1}\n"
      "ORDER BY j.created_at DESC, j.id DESC LIMIT 1) AS status,\n"
      "(SELECT j.id FROM job j WHERE j.video_id = v.id AND j.kind IN {1}\n"
      "ORDER BY j.created_at DESC, j.id DESC LIMIT 1) AS job_id\n"
      "FROM video v\n"
      "WHERE EXISTS (SELECT 1 FROM job j WHERE j.video_id = v.id AND j.kind IN {1})\n"
      "ORDER BY v.created_at DESC, v.id DESC\n"
      "LIMIT ?1 OFFSET ?2",
      columns_with_alias("v"), job::CLIP_KINDS);
  Conn conn = db.lock();
  return conn.query_all(
      sql,
      [](const Statement& row) -> Result<VideoListRow> {
        BROLVEK_TRY(video, from_row(row));
        BROLVEK_TRY(clips, row.integer(15));
        BROLVEK_TRY(status, row.optional_text(16));
        BROLVEK_TRY(job_id, row.optional_text(17));
        // The id is read only for this step; the row returned doesn't carry it.
        if (*status && *job_id) *status = job::status_with_kept_end(**job_id, std::move(**status));
        return VideoListRow{std::move(*video), clamp_count(*clips), std::move(*status)};
      },
      limit, offset);
}

// EXISTS counts a video once, however many clip jobs it has; a join on job would count it three
// times for three jobs.
Result<std::uint32_t> count(db::Db& db) {
  std::string sql = fmt::format(
      "SELECT COUNT(*) FROM video v\nWHERE EXISTS (SELECT 1 FROM job j WHERE j.video_id = v.id AND j.kind IN {})",
      job::CLIP_KINDS);
  Conn conn = db.lock();
  BROLVEK_TRY(n, conn.query_one(sql, [](const Statement& row) { return row.integer(0); }));
  return clamp_count(*n);
}

Result<bool> remove(db::Db& db, std::string_view id) {
  Conn conn = db.lock();
  BROLVEK_TRY(changed, conn.execute("DELETE FROM video WHERE id = ?1", id));
  return *changed > 0;
}

Result<bool> exists(db::Db& db, std::string_view id) {
  Conn conn = db.lock();
  BROLVEK_TRY(found, conn.query_optional("SELECT 1 FROM video WHERE id = ?1", [](const Statement& row) { return row.integer(0); }, id));
  return found->has_value();
}

// Without ORDER BY, so callers can't count on an order.
Result<std::vector<std::string>> all_ids(db::Db& db) {
  Conn conn = db.lock();
  return conn.query_all("SELECT id FROM video", [](const Statement& row) { return row.text(0); });
}

// get comes first, so an unknown id fails before any job is read.
Result<VideoDetails> details(db::Db& db, std::string_view id) {
  BROLVEK_TRY(video, get(db, id));
  BROLVEK_TRY(jobs, job::list_clip_jobs(db, id));
  VideoDetails out{std::move(*video), {}};
  for (auto& j : *jobs) {
    // Reads the clips before j is moved from, as j.id is needed here.
    BROLVEK_TRY(clips, clip::list_for_job(db, j.id));
    out.jobs.push_back(job::JobWithClips{std::move(j), std::move(*clips)});
  }
  return out;
}

}  // namespace store::video
