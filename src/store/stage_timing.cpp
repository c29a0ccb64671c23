/*
 * Keeps one timing row per job and stage, and lists a job's rows for display. Writing is an upsert
 * keyed by job and stage, so a stage that runs again overwrites its row, except where a skip would
 * replace a real outcome. Labels are not stored but looked up on each read.
 */
#include "store/stage_timing.hpp"

#include "pipeline/pipeline.hpp"  // a stored timing is labelled from the stage table
#include "error/try.hpp"

namespace store::stage_timing {

namespace {

using db::pass;

// The column indexes follow the SELECT in list_for_job. The label lookup needs timing.stage, so it
// comes after that field is filled.
Result<StageTiming> read_row(const db::Statement& row) {
  StageTiming timing;
  BROLVEK_TRY(stage, row.text(0));
  timing.stage = std::move(*stage);
  BROLVEK_TRY(status, row.text(1));
  timing.status = std::move(*status);
  BROLVEK_TRY(duration, row.integer(2));
  timing.duration_ms = *duration;
  BROLVEK_TRY(started, row.text(3));
  timing.started_at = std::move(*started);
  BROLVEK_TRY(ended, row.text(4));
  timing.ended_at = std::move(*ended);
  timing.label = pipeline::stage_label(timing.stage);
  return timing;
}

}  // namespace

nlohmann::ordered_json to_json(const StageTiming& timing) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["stage"] = timing.stage;
  out["label"] = timing.label;
  out["status"] = timing.status;
  out["duration_ms"] = timing.duration_ms;
  out["started_at"] = timing.started_at;
  out["ended_at"] = timing.ended_at;
  return out;
}

Result<void> upsert(db::Db& db, std::string_view job_id, std::string_view stage, std::string_view status,
                    std::int64_t duration_ms, std::string_view started_at, std::string_view ended_at) {
  std::string id = db::new_id();
  db::Conn conn = db.lock();
  // With "completed" stored, an incoming "skipped" fails the WHERE and changes nothing, which is
  // still no error; an incoming "failed" replaces it. A stored "skipped" gives way to any status.
  // On conflict the row keeps its old id, and the new one is dropped.
  return db::done(conn.execute(
      "INSERT INTO stage_timing\n"
      "(id, job_id, stage, status, duration_ms, started_at, ended_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
      "ON CONFLICT(job_id, stage) DO UPDATE SET\n"
      "status      = excluded.status,\n"
      "duration_ms = excluded.duration_ms,\n"
      "started_at  = excluded.started_at,\n"
      "ended_at    = excluded.ended_at\n"
      "WHERE NOT (excluded.status = 'skipped' AND stage_timing.status <> 'skipped')",
      id, job_id, stage, status, duration_ms, started_at, ended_at));
}

Result<std::vector<StageTiming>> list_for_job(db::Db& db, std::string_view job_id) {
  db::Conn conn = db.lock();
  // An update keeps the row's rowid, so among equal start times a stage that ran again keeps its
  // first place.
  return conn.query_all(
      "SELECT stage, status, duration_ms, started_at, ended_at\n"
      "FROM stage_timing\n"
      "WHERE job_id = ?1\n"
      "ORDER BY started_at ASC, rowid ASC",
      read_row, job_id);
}

}  // namespace store::stage_timing
