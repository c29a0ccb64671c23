#include "commands/video.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "clients/ffmpeg_probe.hpp"
#include "commands/args.hpp"
#include "clients/ytdlp.hpp"
#include "error/try.hpp"
#include "i18n/msg.hpp"
#include "json/record.hpp"
#include "json/typescript.hpp"
#include "app/media_check.hpp"
#include "app/runtime.hpp"
#include "app/state.hpp"
#include "pipeline/files.hpp"
#include "pipeline/preview.hpp"
#include "store/clip.hpp"
#include "store/clip_draft.hpp"
#include "store/job.hpp"
#include "store/stage_timing.hpp"
#include "store/video.hpp"

namespace commands::video {

namespace {

using app::Arm;
using app::Call;
using app::Reply;
using Text = const std::string&;

// The newest unfinished job, of one family or of any.
struct ActiveJobArgs {
  std::optional<store::job::JobScope> scope;
};
constexpr auto describe_json(const ActiveJobArgs*) {
  return json::record::record<ActiveJobArgs>("ActiveJobArgs", json::record::field("scope", &ActiveJobArgs::scope));
}

// While a video's preview is still being made in the background, how far it
// is; for a cut stretch whose original the page can play, that original with
// the stretch's start. Meanwhile the video's "local_path" names the original
// when it can stand in as it is, else nothing.
struct PreviewOriginal {
  std::string path;
  std::int64_t offset_ms = 0;
};
constexpr auto describe_json(const PreviewOriginal*) {
  using namespace json::record;
  return record<PreviewOriginal>("PreviewOriginal", field("path", &PreviewOriginal::path),
                                 field("offset_ms", &PreviewOriginal::offset_ms));
}
struct PreviewProgress {
  double progress = 0;  // 0 to 1
  std::optional<PreviewOriginal> original;
};
constexpr auto describe_json(const PreviewProgress*) {
  using namespace json::record;
  return record<PreviewProgress>("PreviewProgress", field("progress", &PreviewProgress::progress),
                                 field("original", &PreviewProgress::original));
}

std::optional<PreviewProgress> preview_progress(Text video_id) {
  const auto pending = pipeline::preview::pending(video_id);
  if (!pending) return std::nullopt;
  PreviewProgress out{pending->progress, std::nullopt};
  if (pending->original) out.original = PreviewOriginal{pipeline::files::text(pending->original->path), pending->original->offset_ms};
  return out;
}

// "preview": null once made.
nlohmann::ordered_json preview_json(const std::optional<PreviewProgress>& preview) {
  if (!preview) return nullptr;
  nlohmann::ordered_json out{{"progress", preview->progress}, {"original", nullptr}};
  if (preview->original) out["original"] = {{"path", preview->original->path}, {"offset_ms", preview->original->offset_ms}};
  return out;
}

// The video with its preview's progress beside its own keys.
struct PreviewedVideo {
  store::video::Video video;
  std::optional<PreviewProgress> preview;
};
nlohmann::ordered_json to_json(const PreviewedVideo& v) {
  auto out = store::video::to_json(v.video);
  out["preview"] = preview_json(v.preview);
  return out;
}
std::string typescript_type(json::typescript::Emitter& e, const PreviewedVideo*) {
  return json::typescript::type_of<store::video::Video>(e) +
         " & { preview: " + json::typescript::type_of<std::optional<PreviewProgress>>(e) + " }";
}

error::Result<PreviewedVideo> get_video(db::Db& db, const args::VideoIdArgs& a) {
  BROLVEK_TRY(video, store::video::get(db, a.video_id));
  return PreviewedVideo{std::move(*video), preview_progress(a.video_id)};
}

// The details page shows the same pending preview instead of a missing file.
Reply get_video_details(db::Db& db, Text id) {
  return app::reply_from(store::video::details(db, id), [&](const store::video::VideoDetails& details) {
    auto out = store::video::to_json(details);
    out["video"]["preview"] = preview_json(preview_progress(id));
    return out;
  });
}

// Drafts may be megabytes: their commands run in order on the documents
// thread, never on the command thread, and the stored text goes in and comes
// back as it is, written out once and never decoded into a tree again.
constexpr std::string_view kDraftArea = "draft";

Reply text_reply(const error::Result<std::string>& answer) {
  if (!answer) return app::reply_error(answer.error());
  return Reply{true, *answer};
}

Reply save_clip_draft(app::App& app, db::Db& db, const Call& call) {
  auto id = app::required(call, "clipId", app::args::text);
  if (!id) return id.error();
  const auto draft = call.args.find("draft");
  if (draft == call.args.end()) return app::required(call, "draft", app::args::any).error();
  // Writing out a value recurses once per level.
  if (!json::record::nesting_within(*draft)) {
    return app::reply_refused(app::args::invalid_args("draft", call.command, "recursion limit exceeded"));
  }
  return text_reply(app::runtime::in_order(app.runtime, kDraftArea, [&]() -> error::Result<std::string> {
    BROLVEK_TRY(text, store::clip_draft::draft_text(*id, *draft));
    return store::clip_draft::save_text(db, *id, *text);
  }));
}

// A body that takes the application, the database and the one text argument `key`.
template <class F>
app::Body with_app_db_arg(std::string key, F body) {
  return [key = std::move(key), body](app::App& app, const Call& call) -> Reply {
    auto db = args::database(app, call);
    if (!db) return db.error();
    auto value = app::required(call, key, app::args::text);
    if (!value) return value.error();
    return body(app, **db, *value);
  };
}

Reply get_clip_draft(app::App& app, db::Db& db, Text id) {
  auto answer = app::runtime::in_order(app.runtime, kDraftArea, [&] { return store::clip_draft::get_text(db, id); });
  if (!answer) return app::reply_error(answer.error());
  if (!*answer) return Reply{};
  return Reply{true, std::move(**answer)};
}

error::Result<void> delete_clip_draft(app::App& app, db::Db& db, Text id) {
  return app::runtime::in_order(app.runtime, kDraftArea, [&] { return store::clip_draft::remove(db, id); });
}

// A file offered as a source, whether a dialog chose it or the user typed its
// path: an absolute path to a regular file that this process can read.
error::Result<void> check_file_source(const std::string& path) {
  const std::filesystem::path file(path);
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (!file.is_absolute() || ec || !std::filesystem::exists(status)) {
    return error::fail(error::not_found("File not found: " + path));
  }
  if (!std::filesystem::is_regular_file(status)) return error::fail(error::ffprobe("not a regular file: " + path));
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error::fail(error::io_errno(errno));
  ::close(fd);
  return {};
}

// A file ffprobe cannot read, told without the advice for video files (convert
// it to MP4): `probe_media` is asked about audio files as much as video.
error::AppError unreadable_media(error::AppError failure) {
  if (failure.kind != error::ErrorKind::Ffprobe || error::classify(failure).msg.key != "error.ffprobe.unreadable") return failure;
  return error::invalid_input(i18n::msg("error.ffprobe.unreadableMedia"));
}

// ffprobe on the blocking pool, then `parse` of its answer. A file that
// probes as audio or video may then be shown by the page (its preview).
template <class Parse>
auto file_probe(Parse parse, bool any_media) {
  return [parse, any_media](app::App& app, const Call&, const args::PathArgs& a) {
    const auto& path = a.path;
    return app::runtime::blocking(app.runtime, "ffprobe", [&] {
      using Probed = decltype(parse(std::string(), path));
      if (auto usable = check_file_source(path); !usable) return Probed(std::unexpected(usable.error()));
      auto answer = clients::ffmpeg::ffprobe_json(path);
      if (!answer) return Probed(std::unexpected(any_media ? unreadable_media(answer.error()) : answer.error()));
      auto parsed = parse(*answer, path);
      if (parsed && app::is_audio_or_video(path)) app::allow_chosen(app, path);
      return parsed;
    });
  };
}

// A first retry after 2 s, and no more.
constexpr clients::ytdlp::RetryPolicy kLinkProbeRetry{std::chrono::seconds(2), 2};

// A link to probe.
struct UrlArgs {
  std::string url;
};
constexpr auto describe_json(const UrlArgs*) {
  return json::record::record<UrlArgs>("UrlArgs", json::record::field("url", &UrlArgs::url));
}

error::Result<clients::ytdlp::UrlProbe> probe_url(app::App& app, const Call&, const UrlArgs& a) {
  return app::runtime::blocking(app.runtime, "yt-dlp", [&] { return clients::ytdlp::probe_link(a.url, kLinkProbeRetry); });
}

}  // namespace

void register_commands(app::Registry& registry) {
  using args::with_db_arg;
  const auto text = app::args::text;
  app::register_typed<args::PageArgs>(registry, "list_videos", Arm::Sync, args::on_db([](db::Db& db, const args::PageArgs& a) {
    return store::video::list_page(db, a.limit, a.offset);
  }));
  app::register_typed<app::NoArgs>(registry, "count_videos", Arm::Sync,
                                   args::on_db([](db::Db& db, const app::NoArgs&) { return store::video::count(db); }));
  app::register_typed<args::VideoIdArgs>(registry, "get_video", Arm::Sync, args::on_db(get_video));
  app::register_command(registry, "get_video_details", Arm::Sync, with_db_arg("videoId", text, get_video_details));
  // The editor waits for the video's preview: made next, at the interface's priority.
  app::register_typed<args::VideoIdArgs>(registry, "hurry_preview", Arm::Sync,
                                         [](app::App&, const Call&, const args::VideoIdArgs& a) -> error::Result<bool> {
                                           return pipeline::preview::hurry(a.video_id);
                                         });
  app::register_typed<args::PathArgs>(registry, "probe_video", Arm::Async, file_probe(clients::ffmpeg::parse_video_probe, false));
  app::register_typed<args::PathArgs>(registry, "probe_media", Arm::Async, file_probe(clients::ffmpeg::parse_media_probe, true));
  app::register_typed<UrlArgs>(registry, "probe_url", Arm::Async, probe_url);
  app::register_typed<ActiveJobArgs>(registry, "get_active_job", Arm::Sync, args::on_db([](db::Db& db, const ActiveJobArgs& a) {
    return store::job::latest_active(db, a.scope);
  }));
  app::register_typed<args::JobIdArgs>(registry, "discard_job", Arm::Sync, args::on_db([](db::Db& db, const args::JobIdArgs& a) {
    return store::job::mark_cancelled(db, a.job_id);
  }));
  app::register_typed<args::JobIdArgs>(registry, "get_stage_timings", Arm::Sync,
                                       args::on_db([](db::Db& db, const args::JobIdArgs& a) {
                                         return store::stage_timing::list_for_job(db, a.job_id);
                                       }));
  app::register_typed<args::ClipIdArgs>(registry, "get_clip", Arm::Sync, args::on_db([](db::Db& db, const args::ClipIdArgs& a) {
    return store::clip::get(db, a.clip_id);
  }));
  app::register_command(registry, "get_clip_draft", Arm::Async, with_app_db_arg("clipId", get_clip_draft));
  app::register_command(
      registry, "save_clip_draft", Arm::Async,
      [](app::App& app, const Call& call) -> Reply {
        auto db = args::database(app, call);
        if (!db) return db.error();
        return save_clip_draft(app, **db, call);
      },
      app::kDocumentBody);
  app::register_typed<args::ClipIdArgs>(registry, "delete_clip_draft", Arm::Async,
                                        args::on_db([](app::App& app, db::Db& db, const args::ClipIdArgs& a) {
                                          return delete_clip_draft(app, db, a.clip_id);
                                        }));
  // A clip without a readable plan answers null.
  app::register_typed<args::ClipIdArgs>(registry, "get_clip_plan", Arm::Sync, args::on_db([](db::Db& db, const args::ClipIdArgs& a) {
    return store::clip::get_plan(db, a.clip_id);
  }));
}

}  // namespace commands::video
