/*
 * Computes a gain from two measurements, the song's mean volume and the median speech level of the
 * chosen ranges. The command resolves the library id to a path first and then measures on the
 * blocking pool, so no database handle goes there. A missing song travels as an empty optional to
 * the gain rule rather than as an error.
 */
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
  // A failed check counts as a missing file, so a library entry whose file is gone gives no song.
  if (!std::filesystem::exists(*path, ec) || ec) return std::nullopt;
  return *path;
}

double compute_music_gain(std::string_view video_id, const std::vector<TimeRange>& ranges,
                          const std::optional<std::string>& song) {
  // Without a song there is nothing to measure here, and the rule still receives the voice level.
  const auto song_db = song ? pipeline::master::mean_volume_db(*song) : std::nullopt;
  const auto voice_db = pipeline::analysis_ranges::median_speech_level(video_id, ranges);
  return pipeline::music::gain_db(voice_db, song_db, pipeline::music::bed_db());
}

namespace {

// The song to measure and the ranges of the video whose voice it goes under.
struct MusicGainArgs {
  std::string video_id;
  std::string asset_id;
  std::vector<TimeRange> ranges;
};
constexpr auto describe_json(const MusicGainArgs*) {
  using namespace json::record;
  return record<MusicGainArgs>("MusicGainArgs", field("videoId", &MusicGainArgs::video_id),
                               field("assetId", &MusicGainArgs::asset_id), field("ranges", &MusicGainArgs::ranges));
}

error::Result<double> get_music_gain(app::App& app, db::Db& db, const MusicGainArgs& a) {
  const auto song = song_path(db, a.asset_id);
  return app::runtime::blocking(app.runtime, "music gain", [&]() -> error::Result<double> {
    return compute_music_gain(a.video_id, a.ranges, song);
  });
}

}  // namespace

void register_commands(app::Registry& registry) {
  app::register_typed<MusicGainArgs>(registry, "get_music_gain", app::Arm::Async, args::on_db(get_music_gain));
}

}  // namespace commands::music
