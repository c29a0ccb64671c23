#include "commands/filmstrip.hpp"

#include <fmt/format.h>

#include "commands/args.hpp"
#include "pipeline/filmstrip.hpp"
#include "store/video.hpp"

namespace commands::filmstrip {

namespace {

lib::Reply get_filmstrip(lib::App& app, const lib::Call& call) {
  auto db = args::database(app, call);
  if (!db) return db.error();
  auto video_id = lib::required(call, "videoId", lib::args::text);
  if (!video_id) return video_id.error();
  auto interval = lib::required(call, "intervalMs", lib::args::i64);
  if (!interval) return interval.error();
  auto start = lib::required(call, "startMs", lib::args::i64);
  if (!start) return start.error();
  auto end = lib::required(call, "endMs", lib::args::i64);
  if (!end) return end.error();
  auto video = store::video::get(**db, *video_id);
  if (!video) return lib::reply_error(video.error());
  if (!video->local_path)
    return lib::reply_error(error::not_found(fmt::format("no preview file for video: {}", *video_id)));
  const auto cache_dir = app.data_dir / "cache" / "filmstrips" / video->id;
  auto strip = lib::runtime::blocking(app.runtime, "filmstrip", [&] {
    return pipeline::filmstrip::generate_filmstrip(*video->local_path, cache_dir, *interval, *start, *end);
  });
  return lib::reply_from(strip, [](const auto& s) { return pipeline::filmstrip::to_json(s); });
}

}  // namespace

void register_commands(lib::Registry& registry) {
  lib::register_command(registry, "get_filmstrip", lib::Arm::Async, get_filmstrip);
}

}  // namespace commands::filmstrip
