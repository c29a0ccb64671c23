#include "commands/music.hpp"

#include <filesystem>

#include "commands/args.hpp"
#include "pipeline/master.hpp"
#include "pipeline/music.hpp"
#include "pipeline/analysis_ranges.hpp"
#include "store/asset.hpp"

namespace commands::music {

std::optional<std::string> song_path(db::Db& db, std::string_view asset_id) {
  auto path = store::asset::resolve_path(db, asset_id);
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec) || ec) return std::nullopt;
  return *path;
}

double compute_music_gain(std::string_view video_id, const std::vector<TimeRange>& ranges,
                          const std::optional<std::string>& song) {
  const auto song_db = song ? pipeline::master::mean_volume_db(*song) : std::nullopt;
  const auto voice_db = pipeline::analysis_ranges::median_speech_level(video_id, ranges);
  return pipeline::music::gain_db(voice_db, song_db, pipeline::music::bed_db());
}

namespace {

app::Reply get_music_gain(app::App& app, const app::Call& call) {
  auto db = args::database(app, call);
  if (!db) return db.error();
  auto video_id = app::required(call, "videoId", app::args::text);
  if (!video_id) return video_id.error();
  auto asset_id = app::required(call, "assetId", app::args::text);
  if (!asset_id) return asset_id.error();
  auto ranges = app::required(call, "ranges", args::record<std::vector<TimeRange>>);
  if (!ranges) return ranges.error();
  const auto song = song_path(**db, *asset_id);
  auto gain = app::runtime::blocking(app.runtime, "music gain", [&]() -> error::Result<double> {
    return compute_music_gain(*video_id, *ranges, song);
  });
  return app::reply_from(gain, args::as_value);
}

}  // namespace

void register_commands(app::Registry& registry) {
  app::register_command(registry, "get_music_gain", app::Arm::Async, get_music_gain);
}

}  // namespace commands::music
