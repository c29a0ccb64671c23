/*
 * Answers the stills command by looking the video up in the database, then generating its
 * filmstrip from the local file on the blocking pool. The lookup comes first, so a failed one, or
 * a video without a local file, ends the command before any pool work.
 */
#include "commands/filmstrip.hpp"

#include <fmt/format.h>

#include "app/runtime.hpp"
#include "commands/args.hpp"
#include "error/try.hpp"
#include "pipeline/filmstrip.hpp"
#include "store/video.hpp"

namespace commands::filmstrip {

namespace {

// The stills of a stretch of a video, one every `interval_ms`.
struct FilmstripArgs {
  std::string video_id;
  std::int64_t interval_ms = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};
constexpr auto describe_json(const FilmstripArgs*) {
  using namespace json::record;
  using A = FilmstripArgs;
  return record<A>("FilmstripArgs", field("videoId", &A::video_id), field("intervalMs", &A::interval_ms),
                   field("startMs", &A::start_ms), field("endMs", &A::end_ms));
}

error::Result<pipeline::filmstrip::Filmstrip> get_filmstrip(app::App& app, db::Db& db, const FilmstripArgs& a) {
  BROLVEK_TRY(video, store::video::get(db, a.video_id));
  if (!video->local_path) return error::fail(error::not_found(fmt::format("no preview file for video: {}", a.video_id)));
  // One folder per video id, so the stills of different videos do not mix.
  const auto cache_dir = app.data_dir / "cache" / "filmstrips" / video->id;
  // The lambda borrows the locals by reference, which holds because the call waits for its result.
  return app::runtime::blocking(app.runtime, "filmstrip", [&] {
    return pipeline::filmstrip::generate_filmstrip(*video->local_path, cache_dir, a.interval_ms, a.start_ms, a.end_ms);
  });
}

}  // namespace

void register_commands(app::Registry& registry) {
  app::register_typed<FilmstripArgs>(registry, "get_filmstrip", app::Arm::Async, args::on_db(get_filmstrip));
}

}  // namespace commands::filmstrip
