/*
 * Reads and updates the rows of the job table and makes a run's end show even when the database
 * refuses to store it. Such an end stays in a process-wide map; read_row lays it over the stored
 * row, write_kept_ends tries it again, and a new start or a deletion drops it. Code that holds
 * more than one lock takes them in the order writing, database connection, table, and has to go on
 * doing so or two threads can block each other. SQL filters see only the stored status, not a kept
 * end.
 */
#include "store/job.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>

#include "json/record.hpp"
#include "store/row_json.hpp"
#include "error/recent.hpp"
#include "error/try.hpp"

namespace store::job {

namespace {

using db::Conn;
using db::Statement;

using db::done;
using db::pass;

}  // namespace

// ---------------------------------------------------------------- kinds and scopes

std::string_view kind_text(JobKind kind) {
  // The same words stand in the SQL of sql_filter and CLIP_KINDS and in the kind column, so
  // changing one here makes existing rows unreadable.
  switch (kind) {
    case JobKind::GetClips: return "get-clips";
    case JobKind::RerunGetClips: return "rerun-get-clips";
    case JobKind::Transcribe: return "transcribe";
  }
  return "get-clips";
}

// Runs kind_text backwards over a list of kinds, so a new kind has to be added to the list as well
// as to the switch, or its rows fail in read_row.
Result<JobKind> parse_kind(std::string_view text) {
  for (JobKind kind : {JobKind::GetClips, JobKind::RerunGetClips, JobKind::Transcribe}) {
    if (kind_text(kind) == text) return kind;
  }
  return error::fail(error::internal(fmt::format("unknown job kind: {}", text)));
}

std::string_view scope_text(JobScope scope) { return scope == JobScope::Clips ? "clips" : "transcribe"; }

// An unknown word gives nullopt, which sql_filter takes to mean no filter; a caller has to tell a
// bad scope from an absent one before passing it on.
std::optional<JobScope> parse_scope(std::string_view text) {
  if (text == "clips") return JobScope::Clips;
  if (text == "transcribe") return JobScope::Transcribe;
  return std::nullopt;
}

std::string_view sql_filter(std::optional<JobScope> scope) {
  if (!scope) return "";
  if (*scope == JobScope::Clips) return "AND kind IN ('get-clips', 'rerun-get-clips')";
  return "AND kind = 'transcribe'";
}

// ---------------------------------------------------------------- kept ends

namespace {

// `writing` orders the writes of kept ends against a new start of the same
// job; `table` guards the map alone and is taken last, also while a row is
// read under the database's lock.
struct KeptEnds {
  std::mutex writing;
  std::mutex table;
  std::map<std::string, JobEnd, std::less<>> ends;
};

KeptEnds& kept() {
  static KeptEnds shared;
  return shared;
}

std::optional<JobEnd> kept_end(std::string_view id) {
  std::lock_guard hold(kept().table);
  auto found = kept().ends.find(id);
  if (found == kept().ends.end()) return std::nullopt;
  return found->second;
}

void keep_end(std::string_view id, const JobEnd& end) {
  std::lock_guard hold(kept().table);
  kept().ends.insert_or_assign(std::string(id), end);
}

void forget_end(std::string_view id) {
  std::lock_guard hold(kept().table);
  if (auto found = kept().ends.find(id); found != kept().ends.end()) kept().ends.erase(found);
}

std::string_view outcome_status(Outcome outcome) {
  switch (outcome) {
    case Outcome::Completed: return "completed";
    case Outcome::Failed: return "failed";
    case Outcome::Cancelled: return "cancelled";
  }
  return "failed";
}

// The row as it reads once the kept end is written.
void lay_over(Job& job, const JobEnd& end) {
  // These are the fields write_end sets, and the two must stay in step. A run that failed at
  // progress 0.4 still reads 0.4; only a completed one jumps to 1.0.
  job.status = std::string(outcome_status(end.outcome));
  job.updated_at = end.at;
  if (end.outcome == Outcome::Completed) {
    job.progress = 1.0;
    job.completed_at = end.at;
  }
  if (end.outcome == Outcome::Failed) job.error_message = end.stored_error;
}

Result<void> write_end(db::Db& db, std::string_view id, const JobEnd& end) {
  Conn conn = db.lock();
  switch (end.outcome) {
    case Outcome::Completed:
      return done(conn.execute(
          "UPDATE job\n"
          "SET status = 'completed', progress = 1.0,\n"
          "completed_at = ?2, updated_at = ?2\n"
          "WHERE id = ?1",
          id, end.at));
    case Outcome::Failed:
      return done(conn.execute(
          "UPDATE job\n"
          "SET status = 'failed', error_message = ?2, updated_at = ?3\n"
          "WHERE id = ?1",
          id, end.stored_error, end.at));
    case Outcome::Cancelled:
      return done(conn.execute("UPDATE job SET status = 'cancelled', updated_at = ?2 WHERE id = ?1", id, end.at));
  }
  return {};
}

}  // namespace

// The time is taken here, not when the row is written, so an end that is kept and stored much
// later still carries the moment the run ended.
JobEnd end_now(Outcome outcome, std::optional<std::string> stored_error) {
  const std::time_t now = std::time(nullptr);
  // UTC, as SQLite's datetime('now') gives, so the texts compare with those the SQL writes. One
  // takes 19 characters and a terminator, 20 of the 32 below.
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return JobEnd{outcome, std::move(stored_error), text};
}

Result<void> record_end(db::Db& db, std::string_view id, const JobEnd& end) {
  // Held over both the write and the map change. Otherwise mark_running could start the job anew
  // in between, and the old end would then be kept over the new run.
  std::lock_guard writing(kept().writing);
  auto written = write_end(db, id, end);
  if (written) {
    // An older end still kept for this job would hide the one just written.
    forget_end(id);
    return {};
  }
  keep_end(id, end);
  return written;
}

Result<void> mark_completed(db::Db& db, std::string_view id) { return record_end(db, id, end_now(Outcome::Completed)); }

Result<void> mark_failed(db::Db& db, std::string_view id, std::string_view stored_error) {
  return record_end(db, id, end_now(Outcome::Failed, std::string(stored_error)));
}

Result<void> mark_cancelled(db::Db& db, std::string_view id) { return record_end(db, id, end_now(Outcome::Cancelled)); }

Result<void> set_notice(db::Db& db, std::string_view id, const std::optional<std::string>& notice) {
  Conn conn = db.lock();
  return done(conn.execute("UPDATE job SET notice = ?2, updated_at = datetime('now') WHERE id = ?1", id, notice));
}

std::size_t write_kept_ends(db::Db& db) {
  // Held through the loop, so no new start can come between the copy and a write and have its
  // running row overwritten by an old end.
  std::lock_guard writing(kept().writing);
  std::map<std::string, JobEnd, std::less<>> waiting;
  {
    std::lock_guard hold(kept().table);
    // Copied so that table is free during the writes. read_row locks table while the database is
    // held, so waiting for the database with table locked could deadlock.
    waiting = kept().ends;
  }
  // Each end is tried on its own, and a refused one stays for the next call. With three waiting
  // and two taken, the count returned is 1.
  for (const auto& [id, end] : waiting)
    if (write_end(db, id, end)) forget_end(id);
  std::lock_guard hold(kept().table);
  return kept().ends.size();
}

bool has_kept_ends() {
  std::lock_guard hold(kept().table);
  return !kept().ends.empty();
}

std::string status_with_kept_end(std::string_view id, std::string status) {
  if (auto end = kept_end(id)) return std::string(outcome_status(end->outcome));
  return status;
}

// ---------------------------------------------------------------- JSON forms

namespace {

// The failure stored with a job, as the front-end's {"message", "support"} in
// the current interface language.
Json error_payload(const std::string& stored) {
  return error::serialize_stored_localized(error::parse_stored(stored));
}


}  // namespace

Json to_json(const Job& job) {
  Json out = Json::object();
  out["id"] = job.id;
  out["video_id"] = job.video_id;
  out["kind"] = std::string(kind_text(job.kind));
  out["pipeline_config"] = job.pipeline_config ? row_json::record(*job.pipeline_config) : Json(nullptr);
  out["status"] = job.status;
  out["current_stage"] = row_json::optional(job.current_stage);
  out["progress"] = job.progress;
  Json artifacts = Json::object();
  for (const auto& [key, path] : job.artifacts) artifacts[key] = path;
  out["artifacts"] = std::move(artifacts);
  out["error_message"] = job.error_message ? error_payload(*job.error_message) : Json(nullptr);
  out["notice"] = row_json::optional(job.notice);
  out["started_at"] = row_json::optional(job.started_at);
  out["completed_at"] = row_json::optional(job.completed_at);
  out["created_at"] = job.created_at;
  out["updated_at"] = job.updated_at;
  return out;
}

Json to_json(const JobWithClips& job) {
  Json out = Json::object();
  out["job"] = to_json(job.job);
  Json clips = Json::array();
  for (const auto& c : job.clips) clips.push_back(clip::to_json(c));
  out["clips"] = std::move(clips);
  return out;
}

// ---------------------------------------------------------------- row reading

namespace {

std::map<std::string, std::string> read_artifacts(std::string_view text) {
  std::map<std::string, std::string> artifacts;
  auto value = row_json::parse(text);
  if (!value || !value->is_object()) return artifacts;
  for (const auto& [key, path] : value->items()) {
    // One value that is not a string discards the entries already read: {"a":"x","b":3} gives an
    // empty map, not just a.
    if (!path.is_string()) return {};
    artifacts[key] = path.get<std::string>();
  }
  return artifacts;
}

}  // namespace

// Indexes follow COLUMNS, so a new column belongs at its end, as notice at 13 does; inserting one
// earlier shifts the indexes behind it. A kind or config that does not decode fails the row, while
// unreadable artifacts only read as none.
Result<Job> read_row(const Statement& row) {
  Job job;
  BROLVEK_TRY(id, row.text(0));
  job.id = std::move(*id);
  BROLVEK_TRY(video_id, row.text(1));
  job.video_id = std::move(*video_id);
  BROLVEK_TRY(kind_col, row.text(2));
  BROLVEK_TRY(config_text, row.optional_text(3));
  BROLVEK_TRY(status, row.text(4));
  job.status = std::move(*status);
  BROLVEK_TRY(stage, row.optional_text(5));
  job.current_stage = std::move(*stage);
  BROLVEK_TRY(progress, row.real(6));
  job.progress = *progress;
  BROLVEK_TRY(artifacts, row.text(7));
  BROLVEK_TRY(error_message, row.optional_text(8));
  job.error_message = std::move(*error_message);
  BROLVEK_TRY(started, row.optional_text(9));
  job.started_at = std::move(*started);
  BROLVEK_TRY(completed, row.optional_text(10));
  job.completed_at = std::move(*completed);
  BROLVEK_TRY(created, row.text(11));
  job.created_at = std::move(*created);
  BROLVEK_TRY(updated, row.text(12));
  job.updated_at = std::move(*updated);
  BROLVEK_TRY(notice, row.optional_text(13));
  job.notice = std::move(*notice);

  BROLVEK_TRY(kind, parse_kind(*kind_col));
  job.kind = *kind;
  if (*config_text) {
    // A configuration that no longer reads fails the whole read: running a job
    // on defaults the user never chose would be worse than refusing it.
    BROLVEK_TRY(config, json::record::read<PipelineConfig>(**config_text));
    job.pipeline_config = std::move(*config);
  }
  job.artifacts = read_artifacts(*artifacts);
  // Locks table while the caller's connection is still held. Readers built on this function see
  // the job as ended even though its row says otherwise.
  if (auto end = kept_end(job.id)) lay_over(job, *end);
  return job;
}

// ---------------------------------------------------------------- reads

namespace {

std::string select_jobs(std::string_view tail) { return fmt::format("SELECT {} FROM job {}", COLUMNS, tail); }

}  // namespace

Result<Job> get_in(Conn& conn, std::string_view id) {
  return conn.query_one(select_jobs("WHERE id = ?1"), read_row, id);
}

Result<Job> get(db::Db& db, std::string_view id) {
  Conn conn = db.lock();
  return get_in(conn, id);
}

Result<std::optional<Job>> latest_active(db::Db& db, std::optional<JobScope> scope) {
  // A row still "running" may have ended with its end kept: then every
  // candidate is read and judged as it reads.
  const bool exact = !has_kept_ends();
  // LIMIT 1 is enough only while rows read as they are stored. Say the newest row is stored as
  // running but its kept end is Failed, and an older one is completed: with the limit the loop
  // would see only the first and return none; without it the older job is found.
  std::string sql = fmt::format(
      "SELECT {} FROM job\nWHERE status IN ('running', 'paused', 'completed') {}\nORDER BY created_at DESC, id DESC{}",
      COLUMNS, sql_filter(scope), exact ? " LIMIT 1" : "");
  Conn conn = db.lock();
  BROLVEK_TRY(rows, conn.query_all(sql, read_row));
  for (auto& job : *rows)
    if (job.status == "running" || job.status == "paused" || job.status == "completed") return std::optional(std::move(job));
  return std::optional<Job>{};
}

Result<std::optional<Job>> latest_clip_job(db::Db& db, std::string_view video_id) {
  // created_at may tie, so id settles the order. The kinds are pasted in, not bound, because
  // SQLite must see them in the text to match the partial index.
  std::string sql = select_jobs(fmt::format(
      "WHERE video_id = ?1 AND kind IN {}\nORDER BY created_at DESC, id DESC LIMIT 1", CLIP_KINDS));
  Conn conn = db.lock();
  return conn.query_optional(sql, read_row, video_id);
}

Result<std::vector<Job>> list_clip_jobs(db::Db& db, std::string_view video_id) {
  std::string sql =
      select_jobs(fmt::format("WHERE video_id = ?1 AND kind IN {}\nORDER BY created_at DESC, id DESC", CLIP_KINDS));
  Conn conn = db.lock();
  return conn.query_all(sql, read_row, video_id);
}

Result<std::int64_t> count_clip_jobs(db::Db& db, std::string_view video_id) {
  std::string sql = fmt::format("SELECT COUNT(*) FROM job WHERE video_id = ?1 AND kind IN {}", CLIP_KINDS);
  Conn conn = db.lock();
  // COUNT gives one row even when nothing matches, so a video without jobs yields 0 and not the
  // no-rows failure.
  return conn.query_one(sql, [](const Statement& row) { return row.integer(0); }, video_id);
}

Result<std::vector<std::string>> ids_for_video(db::Db& db, std::string_view video_id) {
  Conn conn = db.lock();
  return conn.query_all("SELECT id FROM job WHERE video_id = ?1", [](const Statement& row) { return row.text(0); },
                        video_id);
}

// ---------------------------------------------------------------- updates

Result<void> mark_running(db::Db& db, std::string_view id, std::string_view stage, double progress) {
  // A new start of the job replaces the end of its last run, kept or not.
  std::lock_guard writing(kept().writing);
  Conn conn = db.lock();
  // COALESCE keeps the first start time when a paused job is resumed, and the failure of an
  // earlier run is cleared.
  auto marked = done(conn.execute(
      "UPDATE job\n"
      "SET status = 'running', current_stage = ?2, progress = ?3,\n"
      "error_message = NULL,\n"
      "started_at = COALESCE(started_at, datetime('now')),\n"
      "updated_at = datetime('now')\n"
      "WHERE id = ?1",
      id, stage, progress));
  // Only a stored start drops the kept end; if the update fails, the job still reads as ended. The
  // connection is still held, so no read of the row can show the new run under the old end.
  if (marked) forget_end(id);
  return marked;
}

Result<void> set_progress(db::Db& db, std::string_view id, std::string_view stage, double progress) {
  Conn conn = db.lock();
  // Leaves status alone, so a late report cannot set an ended job running again.
  return done(conn.execute(
      "UPDATE job SET current_stage = ?2, progress = ?3, updated_at = datetime('now')\nWHERE id = ?1", id, stage,
      progress));
}

Result<void> record_artifact(db::Db& db, std::string_view id, std::string_view key, std::string_view path) {
  // One hold of the lock for the read-modify-write, so two recordings for the
  // same job never lose each other's key.
  Conn conn = db.lock();
  auto text = conn.query_one("SELECT artifacts FROM job WHERE id = ?1",
                             [](const Statement& row) { return row.text(0); }, id);
  if (!text) return pass(text);
  auto artifacts = read_artifacts(*text);
  artifacts.insert_or_assign(std::string(key), std::string(path));
  Json map = Json::object();
  for (const auto& [k, v] : artifacts) map[k] = v;
  BROLVEK_TRY(written, row_json::dump(map));
  return done(
      conn.execute("UPDATE job SET artifacts = ?2, updated_at = datetime('now') WHERE id = ?1", id, *written));
}

Result<std::uint64_t> pause_running(db::Db& db) {
  Conn conn = db.lock();
  // Touches all running rows, with no way to tell live runs from dead ones, so it belongs before
  // any job of this process starts.
  BROLVEK_TRY(changed,
      conn.execute("UPDATE job SET status = 'paused', updated_at = datetime('now') WHERE status = 'running'"));
  return static_cast<std::uint64_t>(*changed);
}

void reconcile_interrupted(db::Db& db) {
  auto paused = pause_running(db);
  if (!paused) {
    // The failure is logged and not returned, so start-up goes on with those rows still marked
    // running.
    error::recent::log("startup: failed to reconcile interrupted jobs: " + error::display(paused.error()));
  } else if (*paused > 0) {
    std::fprintf(stderr, "startup: flagged %llu interrupted job(s) for resume\n",
                 static_cast<unsigned long long>(*paused));
  }
}

Result<bool> remove(db::Db& db, std::string_view id) {
  Conn conn = db.lock();
  BROLVEK_TRY(changed, conn.execute("DELETE FROM job WHERE id = ?1", id));
  // Reached only when the delete went through: if it fails the row remains, and so must its kept
  // end.
  forget_end(id);
  return *changed > 0;
}

}  // namespace store::job
