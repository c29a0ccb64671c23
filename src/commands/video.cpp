#include "commands/video.hpp"

#include "commands/args.hpp"
#include "store/clip.hpp"
#include "store/clip_draft.hpp"
#include "store/job.hpp"
#include "store/stage_timing.hpp"
#include "store/video.hpp"

namespace commands::video {

namespace {

using lib::Arm;
using lib::Call;
using lib::Reply;
using Text = const std::string&;

lib::args::Decoded<store::job::JobScope> job_scope(const nlohmann::json& value) {
  auto text = args::one_of(value, {"clips", "transcribe"});
  if (!text) return std::unexpected(text.error());
  return *store::job::parse_scope(*text);
}

Reply list_videos(db::Db& db, const Call& call) {
  auto page = args::page(call);
  if (!page) return page.error();
  return lib::reply_from(store::video::list_page(db, page->limit, page->offset), args::as_rows);
}

Reply get_active_job(db::Db& db, const Call& call) {
  auto scope = lib::optional(call, "scope", job_scope);
  if (!scope) return scope.error();
  return lib::reply_from(store::job::latest_active(db, *scope), args::as_optional);
}

Reply save_clip_draft(db::Db& db, const Call& call) {
  auto id = lib::required(call, "clipId", lib::args::text);
  if (!id) return id.error();
  auto draft = lib::required(call, "draft", lib::args::any);
  if (!draft) return draft.error();
  return lib::reply_from(store::clip_draft::save(db, *id, nlohmann::ordered_json(*draft)), args::as_record);
}

}  // namespace

void register_commands(lib::Registry& registry) {
  using args::with_db;
  using args::with_db_arg;
  const auto text = lib::args::text;
  lib::register_command(registry, "list_videos", Arm::Sync, with_db(list_videos));
  lib::register_command(registry, "count_videos", Arm::Sync, with_db([](db::Db& db, const Call&) {
    return lib::reply_from(store::video::count(db), args::as_value);
  }));
  lib::register_command(registry, "get_video", Arm::Sync, with_db_arg("videoId", text, [](db::Db& db, Text id) {
    return lib::reply_from(store::video::get(db, id), args::as_record);
  }));
  lib::register_command(registry, "get_active_job", Arm::Sync, with_db(get_active_job));
  lib::register_command(registry, "discard_job", Arm::Sync, with_db_arg("jobId", text, [](db::Db& db, Text id) {
    return lib::reply_from(store::job::mark_cancelled(db, id));
  }));
  lib::register_command(registry, "get_stage_timings", Arm::Sync, with_db_arg("jobId", text, [](db::Db& db, Text id) {
    return lib::reply_from(store::stage_timing::list_for_job(db, id), args::as_rows);
  }));
  lib::register_command(registry, "get_clip", Arm::Sync, with_db_arg("clipId", text, [](db::Db& db, Text id) {
    return lib::reply_from(store::clip::get(db, id), args::as_record);
  }));
  lib::register_command(registry, "get_clip_draft", Arm::Sync, with_db_arg("clipId", text, [](db::Db& db, Text id) {
    return lib::reply_from(store::clip_draft::get(db, id), args::as_optional);
  }));
  lib::register_command(registry, "save_clip_draft", Arm::Sync, with_db(save_clip_draft));
  lib::register_command(registry, "delete_clip_draft", Arm::Sync, with_db_arg("clipId", text, [](db::Db& db, Text id) {
    return lib::reply_from(store::clip_draft::remove(db, id));
  }));
  // A clip without a readable plan answers null.
  lib::register_command(registry, "get_clip_plan", Arm::Sync, with_db_arg("clipId", text, [](db::Db& db, Text id) {
    return lib::reply_from(store::clip::get_plan(db, id), args::as_optional_value);
  }));
}

}  // namespace commands::video
