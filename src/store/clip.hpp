#pragma once
// Clips: the finished deliverable of a Get Clips run, ranked per job, with
// their kept ranges, edit decisions, cached render plan and render state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "domain/time_range.hpp"
#include "error/error.hpp"
#include "json/record.hpp"
#include "domain/plan.hpp"

namespace store::clip {

using error::Result;
using Json = nlohmann::ordered_json;

// A span of source time in milliseconds.
using TimeRange = domain::time_range::TimeRange;

struct BrollInsert {
  std::string asset_id;
  std::int64_t at_ms = 0;
  std::int64_t duration_ms = 0;
  bool operator==(const BrollInsert&) const = default;
};

// A clip's editing decisions; the default is what an unreadable edit text reads as.
struct EditDecisions {
  std::optional<std::string> music_asset_id;
  std::string color_effect;
  bool sfx = false;
  std::vector<BrollInsert> broll;
  std::vector<std::int64_t> emphasis_ms;
  bool operator==(const EditDecisions&) const = default;
};

// The edit plan's records: every key of a decision may be left out.
constexpr auto describe_json(const BrollInsert*) {
  using namespace json::record;
  return record<BrollInsert>("BrollInsert", field("asset_id", &BrollInsert::asset_id),
                             field("at_ms", &BrollInsert::at_ms), field("duration_ms", &BrollInsert::duration_ms));
}
constexpr auto describe_json(const EditDecisions*) {
  using namespace json::record;
  return record<EditDecisions>("EditDecisions", field("music_asset_id", &EditDecisions::music_asset_id).or_default(),
                               field("color_effect", &EditDecisions::color_effect).or_default(),
                               field("sfx", &EditDecisions::sfx).or_default(),
                               field("broll", &EditDecisions::broll).or_default(),
                               field("emphasis_ms", &EditDecisions::emphasis_ms).or_default());
}

// The cached render plan, kept as its compact JSON text.
using RenderPlan = domain::plan::RenderPlan;

enum class RenderQuality { Hd, FullHd };
std::string_view quality_text(RenderQuality quality);

struct Clip {
  std::string id;
  std::string video_id;
  std::string job_id;
  std::string title;
  std::string description;
  std::optional<std::string> hook;
  float score = 0;  // NaN when the stored score is NULL
  std::vector<TimeRange> segments;
  std::int64_t start_ms = 0;  // first segment's start, in play order
  std::int64_t end_ms = 0;    // last segment's end, in play order
  EditDecisions edit;
  std::string status;
  std::optional<std::string> output_path;
  std::optional<std::string> quality;
  std::optional<std::string> render_error;  // the stored form of why its last render failed
};

// The record the interface is given, described for its generated type; its
// JSON form writes these keys in this order (a NaN score as null, the render
// failure as its localized message record).
constexpr auto describe_json(const Clip*) {
  using namespace json::record;
  return record<Clip>("Clip", field("id", &Clip::id), field("video_id", &Clip::video_id),
                      field("job_id", &Clip::job_id), field("title", &Clip::title),
                      field("description", &Clip::description), field("hook", &Clip::hook),
                      field("score", &Clip::score), field("segments", &Clip::segments),
                      field("start_ms", &Clip::start_ms), field("end_ms", &Clip::end_ms), field("edit", &Clip::edit),
                      field("status", &Clip::status), field("output_path", &Clip::output_path),
                      field("quality", &Clip::quality), field("render_error", &Clip::render_error));
}

Json to_json(const TimeRange& range);
Json to_json(const EditDecisions& edit);
Json to_json(const Clip& clip);

// Lenient readers of the stored JSON columns: nullopt when the text does not read.
std::optional<std::vector<TimeRange>> read_segments(std::string_view text);
std::optional<EditDecisions> read_edit(std::string_view text);
std::optional<RenderPlan> read_plan(std::string_view text);

inline constexpr std::string_view COLUMNS =
    "id, video_id, job_id, title, description, hook, score, status, segments, edit, output_path,      quality, "
    "render_error";

// The plain columns of a clip row and its two JSON texts, before decoding.
struct RawClip {
  Clip clip;  // segments, start_ms, end_ms and edit not yet set
  std::string segments_text;
  std::string edit_text;
};
Result<RawClip> read_row(const db::Statement& row);
// Reads and decodes a row of COLUMNS.
Result<Clip> decode_row(const db::Statement& row);

Result<std::vector<Clip>> list_for_job(db::Db& db, std::string_view job_id);
Result<std::vector<Clip>> list_for_job_in(db::Conn& conn, std::string_view job_id);
Result<std::uint32_t> count_for_job(db::Db& db, std::string_view job_id);
Result<bool> exists_for_job(db::Db& db, std::string_view job_id);
// Replaces the job's clips with `clips` under fresh ids, all or nothing.
Result<void> replace_for_job(db::Db& db, std::string_view video_id, std::string_view job_id,
                             const std::vector<Clip>& clips);
// Its file is there: a failure kept from an earlier render is forgotten.
Result<void> mark_rendered(db::Db& db, std::string_view clip_id, std::string_view output_path);
// Keeps why the clip's render failed (the stored form of the user's message).
Result<void> set_render_error(db::Db& db, std::string_view clip_id, std::string_view stored_error);
Result<void> mark_exported(db::Db& db, std::string_view clip_id);
Result<void> set_quality(db::Db& db, std::string_view clip_id, RenderQuality quality);
// NotFound "Clip not found: {}" when no clip has the id.
Result<Clip> get(db::Db& db, std::string_view clip_id);
Result<std::optional<RenderPlan>> get_plan(db::Db& db, std::string_view clip_id);
Result<void> set_plan(db::Db& db, std::string_view clip_id, const RenderPlan& plan);

}  // namespace store::clip
