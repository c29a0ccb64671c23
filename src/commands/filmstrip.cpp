#include "commands/filmstrip.hpp"

#include <fmt/format.h>

#include "commands/args.hpp"
#include "pipeline/filmstrip.hpp"
#include "store/video.hpp"

namespace commands::filmstrip {

namespace {

app::Reply get_filmstrip(app::App& app, const app::Call& call) {
  auto db = args::database(app, call);
  if (!db) return db.error();
  auto video_id = app::required(call, "videoId", app::args::text);
  if (!video_id) return video_id.error();
  auto interval = app::required(call, "intervalMs", app::args::i64);
  if (!interval) return interval.error();
  auto start = app::required(call, "startMs", app::args::i64);
  if (!start) return start.error();
  auto end = app::required(call, "endMs", app::args::i64);
  if (!end) return end.error();
  auto video = store::video::get(**db, *video_id);
  if (!video) return app::reply_error(video.error());
  if (!video->local_path)
    return app::reply_error(error::not_found(fmt::format("no preview file for video: {}", *video_id)));
  const auto cache_dir = app.data_dir / "cache" / "filmstrips" / video->id;
  auto strip = app::runtime::blocking(app.runtime, "filmstrip", [&] {
    return pipeline::filmstrip::generate_filmstrip(*video->local_path, cache_dir, *interval, *start, *end);
  });
  return app::reply_from(strip, [](const auto& s) { return pipeline::filmstrip::to_json(s); });
}

}  // namespace

void register_commands(app::Registry& registry) {
  app::register_command(registry, "get_filmstrip", app::Arm::Async, get_filmstrip);
}

}  // namespace commands::filmstrip
