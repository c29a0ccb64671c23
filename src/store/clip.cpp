/*
 * Stores clips as rows whose segments, edit and plan are JSON text, and turns those rows back into
 * Clip values and interface JSON. A read goes through read_row, which copies columns by position,
 * then decode_row, which parses the two JSON texts and derives the clip's start and end. Damaged
 * JSON is read leniently, while a column that fails to read fails the whole call. Writers build
 * their JSON before taking the database lock, so a serialization failure leaves the stored rows as
 * they were.
 */
#include "store/clip.hpp"

#include <fmt/core.h>

#include <cmath>
#include <cstdio>

#include "error/try.hpp"
#include "store/row_json.hpp"

namespace store::clip {

namespace {

using db::Conn;
using db::Statement;

using db::done;
using db::pass;


// Accepts only whole numbers that fit a signed 64-bit value: 1500 passes, 1500.0 is a float and is
// refused. The parser holds non-negative integers as unsigned, so 9223372036854775808 must be
// refused before the conversion, which would otherwise turn it negative.
std::optional<std::int64_t> as_i64(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return value.get<std::int64_t>();
}

// An object with the named members, or an array of them in order.
const Json* field(const Json& record, std::string_view name, std::size_t position) {
  if (record.is_object()) {
    auto it = record.find(name);
    return it == record.end() ? nullptr : &*it;
  }
  if (record.is_array() && position < record.size()) return &record[position];
  return nullptr;
}

// Reads {"start_ms":1000,"end_ms":2500} and [1000,2500] alike. Extra object keys are ignored, but
// an array must have exactly two items. The order of the two ends is not checked, so a range that
// ends before it starts is passed on as it is.
std::optional<TimeRange> read_range(const Json& value) {
  if (!value.is_object() && !(value.is_array() && value.size() == 2)) return std::nullopt;
  const Json* start = field(value, "start_ms", 0);
  const Json* end = field(value, "end_ms", 1);
  if (!start || !end) return std::nullopt;
  auto s = as_i64(*start);
  auto e = as_i64(*end);
  if (!s || !e) return std::nullopt;
  return TimeRange{*s, *e};
}

}  // namespace

std::string_view quality_text(RenderQuality quality) { return quality == RenderQuality::FullHd ? "full_hd" : "hd"; }

// ---------------------------------------------------------------- JSON forms

Json to_json(const TimeRange& range) {
  Json out = Json::object();
  out["start_ms"] = range.start_ms;
  out["end_ms"] = range.end_ms;
  return out;
}

Json to_json(const EditDecisions& edit) { return row_json::record(edit); }

namespace {

Json segments_json(const std::vector<TimeRange>& segments) {
  Json out = Json::array();
  for (const auto& range : segments) out.push_back(to_json(range));
  return out;
}

}  // namespace

// The keys and their order must match describe_json for Clip in the header, since the interface's
// type is generated from that description.
Json to_json(const Clip& clip) {
  Json out = Json::object();
  out["id"] = clip.id;
  out["video_id"] = clip.video_id;
  out["job_id"] = clip.job_id;
  out["title"] = clip.title;
  out["description"] = clip.description;
  out["hook"] = row_json::optional(clip.hook);
  out["score"] = row_json::number(clip.score);
  out["segments"] = segments_json(clip.segments);
  out["start_ms"] = clip.start_ms;
  out["end_ms"] = clip.end_ms;
  out["edit"] = to_json(clip.edit);
  out["status"] = clip.status;
  out["output_path"] = row_json::optional(clip.output_path);
  out["quality"] = row_json::optional(clip.quality);
  // The column holds the error's stored form, so it is parsed and localized here, each time the
  // clip is sent out.
  out["render_error"] = clip.render_error ? error::serialize_stored_localized(error::parse_stored(*clip.render_error))
                                          : Json(nullptr);
  return out;
}

// ---------------------------------------------------------------- stored JSON readers

std::optional<std::vector<TimeRange>> read_segments(std::string_view text) {
  auto value = row_json::parse(text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<TimeRange> segments;
  for (const auto& item : *value) {
    auto range = read_range(item);
    // One bad range rejects the whole list, so a clip is never shown with only some of its ranges.
    if (!range) return std::nullopt;
    segments.push_back(*range);
  }
  return segments;
}

// Drops the reason a text does not read; decode_row calls the record reader directly because it
// logs that reason.
std::optional<EditDecisions> read_edit(std::string_view text) {
  auto edit = json::record::read<EditDecisions>(text);
  if (!edit) return std::nullopt;
  return std::move(*edit);
}

std::optional<RenderPlan> read_plan(std::string_view text) {
  auto plan = domain::plan::parse_render_plan(text);
  if (!plan) return std::nullopt;
  return std::move(*plan);
}

// ---------------------------------------------------------------- row reading

Result<RawClip> read_row(const Statement& row) {
  // The indexes below follow the order of COLUMNS, so a column added or moved there must be
  // changed here too. The INSERT in replace_for_job names its columns in a different order and is
  // no guide to these numbers.
  RawClip raw;
  Clip& c = raw.clip;
  BROLVEK_TRY(id, row.text(0));
  c.id = std::move(*id);
  BROLVEK_TRY(video_id, row.text(1));
  c.video_id = std::move(*video_id);
  BROLVEK_TRY(job_id, row.text(2));
  c.job_id = std::move(*job_id);
  BROLVEK_TRY(title, row.text(3));
  c.title = std::move(*title);
  BROLVEK_TRY(description, row.text(4));
  c.description = std::move(*description);
  BROLVEK_TRY(hook, row.optional_text(5));
  c.hook = std::move(*hook);
  // SQLite stores a NaN score as NULL: read it back as NaN (JSON null) so a
  // clip the store wrote never makes its whole job unreadable.
  BROLVEK_TRY(score, row.optional_real(6));
  c.score = *score ? static_cast<float>(**score) : std::nanf("");
  BROLVEK_TRY(status, row.text(7));
  c.status = std::move(*status);
  BROLVEK_TRY(segments, row.text(8));
  raw.segments_text = std::move(*segments);
  BROLVEK_TRY(edit, row.text(9));
  raw.edit_text = std::move(*edit);
  BROLVEK_TRY(output_path, row.optional_text(10));
  c.output_path = std::move(*output_path);
  BROLVEK_TRY(quality, row.optional_text(11));
  c.quality = std::move(*quality);
  BROLVEK_TRY(render_error, row.optional_text(12));
  c.render_error = std::move(*render_error);
  return raw;
}

Result<Clip> decode_row(const Statement& row) {
  BROLVEK_TRY(raw, read_row(row));
  Clip clip = std::move(raw->clip);
  // Unreadable segments become an empty list, which leaves start_ms and end_ms at 0.
  clip.segments = read_segments(raw->segments_text).value_or(std::vector<TimeRange>{});
  if (!clip.segments.empty()) {
    // Taken from the first and last range in play order, not from the smallest and largest time:
    // ranges 5000-9000 then 1000-2000 give start_ms 5000 and end_ms 2000.
    clip.start_ms = clip.segments.front().start_ms;
    clip.end_ms = clip.segments.back().end_ms;
  }
  // A damaged edit reads as none, so the clip still lists and plays; its
  // music, colour and B-roll are gone, which the log says.
  auto edit = json::record::read<EditDecisions>(raw->edit_text);
  if (edit) {
    clip.edit = std::move(*edit);
  } else {
    std::fprintf(stderr, "clip: reading an unreadable stored edit of %s as no edit (%s)\n", clip.id.c_str(),
                 edit.error().text.c_str());
  }
  return clip;
}

// ---------------------------------------------------------------- operations

Result<std::vector<Clip>> list_for_job_in(Conn& conn, std::string_view job_id) {
  // The id breaks ties, so clips with equal scores keep the same order between reads. SQLite sorts
  // NULL lowest, so under DESC clips without a score come last.
  return conn.query_all(fmt::format("SELECT {} FROM clip WHERE job_id = ?1 ORDER BY score DESC, id", COLUMNS),
                        decode_row, job_id);
}

Result<std::vector<Clip>> list_for_job(db::Db& db, std::string_view job_id) {
  Conn conn = db.lock();
  return list_for_job_in(conn, job_id);
}

Result<std::uint32_t> count_for_job(db::Db& db, std::string_view job_id) {
  Conn conn = db.lock();
  // COUNT yields a row even when the job has no clips, so query_one gets 0 rather than an empty
  // result.
  return conn.query_one("SELECT COUNT(*) FROM clip WHERE job_id = ?1", [](const Statement& row) { return row.u32(0); },
                        job_id);
}

Result<bool> exists_for_job(db::Db& db, std::string_view job_id) {
  Conn conn = db.lock();
  return conn.query_one("SELECT EXISTS(SELECT 1 FROM clip WHERE job_id = ?1)",
                        [](const Statement& row) { return row.boolean(0); }, job_id);
}

Result<void> replace_for_job(db::Db& db, std::string_view video_id, std::string_view job_id,
                             const std::vector<Clip>& clips) {
  // Written before the lock: a clip whose JSON cannot be written changes nothing.
  std::vector<std::pair<std::string, std::string>> texts;
  texts.reserve(clips.size());
  for (const auto& c : clips) {
    BROLVEK_TRY(segments, row_json::dump(segments_json(c.segments)));
    BROLVEK_TRY(edit, json::record::write(c.edit));
    // texts[i] belongs to clips[i]; the insert loop relies on both having the same order and
    // length.
    texts.emplace_back(std::move(*segments), std::move(*edit));
  }
  Conn conn = db.lock();
  // One transaction: a failure part-way keeps the job's former clips.
  return conn.transaction([&]() -> Result<void> {
    if (auto deleted = conn.execute("DELETE FROM clip WHERE job_id = ?1", job_id); !deleted) return pass(deleted);
    for (std::size_t i = 0; i < clips.size(); ++i) {
      const Clip& c = clips[i];
      // The id, status, start_ms and end_ms of the given clips are not used: each row gets a new
      // id and status 'detected', and the times are derived again on reading. Output path,
      // quality, plan and render error are left out of the insert too, so render state does not
      // carry over from the replaced clips.
      auto inserted = conn.execute(
          "INSERT INTO clip (id, video_id, job_id, title, description, hook, score, segments, edit, status)\n"
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'detected')",
          db::new_id(), video_id, job_id, c.title, c.description, c.hook, c.score, texts[i].first, texts[i].second);
      if (!inserted) return pass(inserted);
    }
    return {};
  });
}

Result<void> mark_rendered(db::Db& db, std::string_view clip_id, std::string_view output_path) {
  Conn conn = db.lock();
  return done(conn.execute(
      "UPDATE clip SET output_path = ?2, status = 'rendered', render_error = NULL, updated_at = datetime('now') "
      "WHERE id = ?1",
      clip_id, output_path));
}

// Leaves status and output_path alone, so a clip rendered earlier still points to its file after a
// later render fails.
Result<void> set_render_error(db::Db& db, std::string_view clip_id, std::string_view stored_error) {
  Conn conn = db.lock();
  return done(conn.execute("UPDATE clip SET render_error = ?2, updated_at = datetime('now') WHERE id = ?1", clip_id,
                           stored_error));
}

Result<void> mark_exported(db::Db& db, std::string_view clip_id) {
  Conn conn = db.lock();
  return done(
      conn.execute("UPDATE clip SET status = 'exported', updated_at = datetime('now') WHERE id = ?1", clip_id));
}

Result<void> set_quality(db::Db& db, std::string_view clip_id, RenderQuality quality) {
  Conn conn = db.lock();
  return done(conn.execute("UPDATE clip SET quality = ?2, updated_at = datetime('now') WHERE id = ?1", clip_id,
                              quality_text(quality)));
}

Result<Clip> get(db::Db& db, std::string_view clip_id) {
  Conn conn = db.lock();
  BROLVEK_TRY(clip, conn.query_optional(fmt::format("SELECT {} FROM clip WHERE id = ?1", COLUMNS), decode_row, clip_id));
  // The outer result carries a database failure and the inner optional a missing row; only the
  // latter becomes NotFound.
  if (!*clip) return error::fail(error::not_found(fmt::format("Clip not found: {}", clip_id)));
  return std::move(**clip);
}

// Gives an empty optional in three cases a caller cannot tell apart: no such clip, no plan stored,
// or a plan text that does not parse. Only a database failure is an error.
Result<std::optional<RenderPlan>> get_plan(db::Db& db, std::string_view clip_id) {
  Conn conn = db.lock();
  auto text = conn.query_optional("SELECT plan FROM clip WHERE id = ?1",
                                  [](const Statement& row) { return row.optional_text(0); }, clip_id);
  if (!text) return pass(text);
  // Three layers are peeled here: the result, then whether a row was found, then whether its plan
  // column is not NULL.
  if (!*text || !**text) return std::optional<RenderPlan>{};
  return read_plan(***text);
}

Result<void> set_plan(db::Db& db, std::string_view clip_id, const RenderPlan& plan) {
  // Serialized before the lock, so a plan that cannot be written leaves the former one in place.
  BROLVEK_TRY(text, domain::plan::serialize_render_plan(plan));
  Conn conn = db.lock();
  return done(
      conn.execute("UPDATE clip SET plan = ?2, updated_at = datetime('now') WHERE id = ?1", clip_id, *text));
}

}  // namespace store::clip
