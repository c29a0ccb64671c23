/*
 * Reads and writes the transcript table and turns its rows into JSON. Both ways of inserting go
 * through one upsert, whose conflict clause decides whether an existing row is kept or reset. The
 * page query and its count share kPageFilter and the same LIKE pattern, so the total agrees with
 * the pages. Rows are read by column position, so COLUMNS, the SELECT lists and from_row have to
 * change together.
 */
#include "store/transcript.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "store/row_json.hpp"
#include "store/text.hpp"
#include "error/try.hpp"

namespace store::transcript {

using db::pass;

namespace {

// Needs the aliases v and t of a LEFT JOIN: t.video_id is NULL for a video without a transcript,
// which then needs a transcribe job to be listed. Without the brackets around the OR, a video with
// a transcript would pass every title search, as AND binds tighter. A NULL ?1 switches the title
// test off.
constexpr std::string_view kPageFilter =
    "(t.video_id IS NOT NULL\n"
    "OR EXISTS (SELECT 1 FROM job j WHERE j.video_id = v.id AND j.kind = 'transcribe'))\n"
    "AND (?1 IS NULL OR v.title LIKE ?1 ESCAPE '\\')";

constexpr std::string_view kInsert =
    "INSERT INTO transcript (video_id, language, duration_ms, segment_count, word_count, preview, offset_ms)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n";

// Turns "language, duration_ms" into "t.language, t.duration_ms" for alias "t". Without the
// prefix, created_at and updated_at would be ambiguous in the join with video.
std::string prefixed_columns(std::string_view alias) {
  std::string out;
  std::string_view rest = COLUMNS;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view name = text::trim(rest.substr(0, comma));
    if (!out.empty()) out += ", ";
    out += fmt::format("{}.{}", alias, name);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return out;
}

// Keeps a 64-bit column value from wrapping: -1 becomes 0, and 5000000000 becomes 4294967295, not
// 705032704.
std::uint32_t clamp_count(std::int64_t value) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, UINT32_MAX));
}

// The conflict clause becomes part of the SQL text, so it must be a fixed string; the values are
// bound as ?1 to ?7 in the order of kInsert.
Result<void> upsert(db::Db& db, std::string_view video_id, const NewTranscript& s, std::int64_t offset_ms,
                    std::string_view conflict) {
  auto conn = db.lock();
  return db::done(conn.execute(fmt::format("{}{}", kInsert, conflict), video_id, s.language, s.duration_ms,
                               s.segment_count, s.word_count, s.preview, offset_ms));
}

}  // namespace

Json to_json(const TranscriptSummary& s) {
  Json out = Json::object();
  out["language"] = s.language;
  out["duration_ms"] = s.duration_ms;
  out["segment_count"] = s.segment_count;
  out["word_count"] = s.word_count;
  out["speaker_count"] = row_json::optional(s.speaker_count);
  out["preview"] = s.preview;
  out["offset_ms"] = s.offset_ms;
  out["edited_at"] = row_json::optional(s.edited_at);
  out["created_at"] = s.created_at;
  out["updated_at"] = s.updated_at;
  return out;
}

Json to_json(const TranscriptListRow& row) {
  Json out = Json::object();
  out["video"] = video::to_json(row.video);
  out["origin"] = job::scope_text(row.origin);
  out["status"] = row_json::optional(row.status);
  out["job_id"] = row_json::optional(row.job_id);
  out["transcript"] = row.transcript ? to_json(*row.transcript) : Json(nullptr);
  return out;
}

// Offsets 0 to 9 follow COLUMNS. list_page passes 18, so language is column 18 and updated_at
// column 27; get_summary passes 0.
Result<std::optional<TranscriptSummary>> from_row(const db::Statement& row, int first) {
  BROLVEK_TRY(language, row.optional_text(first));
  if (!*language) return std::optional<TranscriptSummary>{};
  TranscriptSummary s;
  s.language = std::move(**language);
  BROLVEK_TRY(duration, row.integer(first + 1));
  s.duration_ms = *duration;
  BROLVEK_TRY(segments, row.integer(first + 2));
  s.segment_count = clamp_count(*segments);
  BROLVEK_TRY(words, row.integer(first + 3));
  s.word_count = clamp_count(*words);
  BROLVEK_TRY(speakers, row.optional_integer(first + 4));
  if (*speakers) s.speaker_count = clamp_count(**speakers);
  BROLVEK_TRY(preview, row.text(first + 5));
  s.preview = std::move(*preview);
  BROLVEK_TRY(offset, row.integer(first + 6));
  s.offset_ms = *offset;
  BROLVEK_TRY(edited, row.optional_text(first + 7));
  s.edited_at = std::move(*edited);
  BROLVEK_TRY(created, row.text(first + 8));
  s.created_at = std::move(*created);
  BROLVEK_TRY(updated, row.text(first + 9));
  s.updated_at = std::move(*updated);
  return std::optional<TranscriptSummary>(std::move(s));
}

// Trims first, so " 50% " becomes "%50\%%": the outer signs match any text around the query, the
// escaped one a literal percent sign. No pattern means no title test in kPageFilter.
std::optional<std::string> escape_like(const std::optional<std::string>& query) {
  if (!query) return std::nullopt;
  std::string_view trimmed = text::trim(*query);
  if (trimmed.empty()) return std::nullopt;
  return fmt::format("%{}%", text::escape_like(trimmed));
}

// Encodes before locking, so edits that can't be encoded leave the row alone. Corrections and
// preview change in one UPDATE, so they stay in step. The returned text is the new edited_at, read
// back under the same lock.
Result<std::string> save_edits(db::Db& db, std::string_view video_id, const TranscriptEdits& edits,
                               std::string_view preview) {
  BROLVEK_TRY(encoded, domain::transcript_edit::to_json(edits));
  auto conn = db.lock();
  BROLVEK_TRY(changed, conn.execute(
      "UPDATE transcript SET edits = ?2, preview = ?3, edited_at = datetime('now'), updated_at = datetime('now') "
      "WHERE video_id = ?1",
      video_id, *encoded, preview));
  // SQLite counts a matched row as changed even when its values stay the same, so zero means there
  // is no row.
  if (*changed == 0) return error::fail(error::not_found(fmt::format("Transcript not found: {}", video_id)));
  return conn.query_one("SELECT edited_at FROM transcript WHERE video_id = ?1",
                        [](const db::Statement& row) { return row.text(0); }, video_id);
}

Result<void> set_speaker_count(db::Db& db, std::string_view video_id, std::optional<std::uint32_t> speaker_count) {
  auto conn = db.lock();
  return db::done(conn.execute(
      "UPDATE transcript SET speaker_count = ?2, updated_at = datetime('now') WHERE video_id = ?1", video_id,
      speaker_count));
}

// Columns 0 to 14 are the video, 15 the clip-job flag, 16 and 17 the newest job's status and id,
// 18 to 27 the summary. Both job subqueries sort alike, with the id breaking ties, so they pick
// the same job. Videos with equal created_at are ordered by id too, which keeps the page order
// fixed.
Result<std::vector<TranscriptListRow>> list_page(db::Db& db, std::uint32_t limit, std::uint32_t offset,
                                                 const std::optional<std::string>& query) {
  auto pattern = escape_like(query);
  std::string sql = fmt::format(
      "SELECT {},\n"
      "EXISTS (SELECT 1 FROM job j WHERE j.video_id = v.id AND j.kind IN {}),\n"
      "(SELECT j.status FROM job j WHERE j.video_id = v.id ORDER BY j.created_at DESC, j.id DESC LIMIT 1),\n"
      "(SELECT j.id FROM job j WHERE j.video_id = v.id ORDER BY j.created_at DESC, j.id DESC LIMIT 1),\n"
      "{}\n"
      "FROM video v LEFT JOIN transcript t ON t.video_id = v.id\n"
      "WHERE\n{}\n"
      "ORDER BY v.created_at DESC, v.id DESC\n"
      "LIMIT ?2 OFFSET ?3",
      video::columns_with_alias("v"), job::CLIP_KINDS, prefixed_columns("t"), kPageFilter);
  auto conn = db.lock();
  return conn.query_all(
      sql,
      [](const db::Statement& row) -> Result<TranscriptListRow> {
        TranscriptListRow out;
        BROLVEK_TRY(v, video::from_row(row));
        out.video = std::move(*v);
        // One clip job of any age makes the origin Clips, even when the newest job, which gives
        // the status, is of another kind.
        BROLVEK_TRY(clips, row.boolean(15));
        out.origin = *clips ? job::JobScope::Clips : job::JobScope::Transcribe;
        BROLVEK_TRY(status, row.optional_text(16));
        out.status = std::move(*status);
        BROLVEK_TRY(job_id, row.optional_text(17));
        out.job_id = std::move(*job_id);
        if (out.job_id && out.status) out.status = job::status_with_kept_end(*out.job_id, std::move(*out.status));
        BROLVEK_TRY(summary, from_row(row, 18));
        out.transcript = std::move(*summary);
        return out;
      },
      pattern, limit, offset);
}

// The conflict target makes video_id unique in transcript, so the join gives one row per video and
// COUNT(*) counts videos.
Result<std::uint32_t> count(db::Db& db, const std::optional<std::string>& query) {
  auto pattern = escape_like(query);
  auto conn = db.lock();
  auto n = conn.query_one(
      fmt::format("SELECT COUNT(*) FROM video v LEFT JOIN transcript t ON t.video_id = v.id WHERE {}", kPageFilter),
      [](const db::Statement& row) { return row.integer(0); }, pattern);
  if (!n) return pass(n);
  return clamp_count(*n);
}

// Leaves an existing row untouched, corrections included.
Result<void> insert_if_absent(db::Db& db, std::string_view video_id, const NewTranscript& summary,
                              std::int64_t offset_ms) {
  return upsert(db, video_id, summary, offset_ms, "ON CONFLICT(video_id) DO NOTHING");
}

// "excluded" is the row that could not be inserted. created_at isn't in the list, so it keeps its
// old value. The '{}' survives formatting because upsert passes this clause as an argument, not as
// the format string.
Result<void> replace(db::Db& db, std::string_view video_id, const NewTranscript& summary, std::int64_t offset_ms) {
  return upsert(db, video_id, summary, offset_ms,
                "ON CONFLICT(video_id) DO UPDATE SET\n"
                "language = excluded.language,\n"
                "duration_ms = excluded.duration_ms,\n"
                "segment_count = excluded.segment_count,\n"
                "word_count = excluded.word_count,\n"
                "preview = excluded.preview,\n"
                "offset_ms = excluded.offset_ms,\n"
                "speaker_count = NULL,\n"
                "edits = '{}',\n"
                "edited_at = NULL,\n"
                "updated_at = datetime('now')");
}

// Says whether a transcript exists, not how many. COUNT(*) gives a row even for an unknown video,
// so query_one finds 0 there.
Result<bool> count_for_video(db::Db& db, std::string_view video_id) {
  auto conn = db.lock();
  auto n = conn.query_one("SELECT COUNT(*) FROM transcript WHERE video_id = ?1",
                          [](const db::Statement& row) { return row.integer(0); }, video_id);
  if (!n) return pass(n);
  return *n > 0;
}

Result<std::pair<TranscriptEdits, std::optional<std::string>>> get_edits(db::Db& db, std::string_view video_id) {
  using Stored = std::pair<std::string, std::optional<std::string>>;
  auto conn = db.lock();
  auto row = conn.query_optional(
      "SELECT edits, edited_at FROM transcript WHERE video_id = ?1",
      [](const db::Statement& r) -> Result<Stored> {
        BROLVEK_TRY(edits, r.text(0));
        BROLVEK_TRY(edited_at, r.optional_text(1));
        return Stored{std::move(*edits), std::move(*edited_at)};
      },
      video_id);
  if (!row) return pass(row);
  if (!*row) return std::pair{TranscriptEdits{}, std::optional<std::string>{}};
  auto edits = domain::transcript_edit::from_text((*row)->first);
  // Stored text that can't be read gives empty corrections but keeps its edited_at; a missing row,
  // handled above, gives neither.
  return std::pair{edits.value_or(TranscriptEdits{}), std::move((*row)->second)};
}

Result<std::optional<TranscriptSummary>> get_summary(db::Db& db, std::string_view video_id) {
  auto conn = db.lock();
  auto summary = conn.query_optional(fmt::format("SELECT {} FROM transcript WHERE video_id = ?1", COLUMNS),
                                     [](const db::Statement& row) { return from_row(row, 0); }, video_id);
  if (!summary) return pass(summary);
  if (!*summary) return std::optional<TranscriptSummary>{};
  // query_optional wraps the optional that from_row returns; this takes off the outer layer.
  return std::move(**summary);
}

}  // namespace store::transcript
