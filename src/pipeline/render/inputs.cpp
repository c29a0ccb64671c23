/*
 * Looks up the files behind songs and b-roll and measures what the renderer needs to know of them.
 * The two table builders at the end walk the clips' edits and pass each asset id to the
 * single-asset lookups above them. A table holds an asset once however many clips name it, and a
 * lookup that yields nothing adds no entry, so absence from the table is how later steps learn
 * that an asset is left out.
 */
#include "pipeline/render/inputs.hpp"

#include <algorithm>

#include "pipeline/files.hpp"
#include "pipeline/master.hpp"
#include "store/asset.hpp"

namespace pipeline::render {

std::string lower_extension(std::string_view path) {
  // The folder part is cut off first, so a dot in a folder name is not taken for the extension's:
  // "/a.b/clip" gives an empty string, "/a.b/clip.MP4" gives "mp4".
  auto slash = path.find_last_of('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

std::optional<std::string> existing_asset_path(db::Db& db, std::string_view asset_id) {
  auto path = store::asset::resolve_path(db, asset_id);
  if (!path || !files::exists(*path)) return std::nullopt;
  return *path;
}

std::optional<BrollMediaInfo> broll_media(db::Db& db, std::string_view asset_id, bool measure_level) {
  auto resolved = store::asset::resolve_path_and_kind(db, asset_id);
  if (!resolved || !files::exists(resolved->first)) return std::nullopt;
  BrollMediaInfo info;
  info.path = resolved->first;
  auto ext = lower_extension(info.path);
  using store::asset::AssetKind;
  std::optional<clients::ffmpeg::ProbeInfo> probe;
  switch (resolved->second) {
    case AssetKind::Image:
      if (ext == "svg") return std::nullopt;
      info.kind = ext == "gif" ? BrollMediaKind::AnimatedGif : BrollMediaKind::StillImage;
      // A failed probe does not drop an image: it stays in with the default size of 2x2. Footage
      // without a probe is dropped, as its sound is known only from there.
      probe = master::try_probe_info(info.path);
      break;
    case AssetKind::Footage:
      probe = master::try_probe_info(info.path);
      if (!probe) return std::nullopt;
      info.kind = BrollMediaKind::Footage;
      info.has_audio = !probe->audio_codec.empty();
      break;
    default: return std::nullopt;
  }
  info.muted = store::asset::is_muted(db, asset_id);
  if (measure_level && info.has_audio && !info.muted) info.mean_db = master::mean_volume_db(info.path);
  if (probe) {
    info.width = std::max<std::uint32_t>(probe->width, 2);
    info.height = std::max<std::uint32_t>(probe->height, 2);
  }
  return info;
}

void add_song(SongTable& songs, db::Db& db, const std::string& asset_id) {
  // Only found songs are recorded, so the early return spares a second measurement, while an id
  // that did not resolve is looked up again at its next mention.
  if (songs.contains(asset_id)) return;
  if (auto path = existing_asset_path(db, asset_id)) songs[asset_id] = {*path, master::mean_volume_db(*path)};
}

SongTable measure_song_loudness(db::Db& db, const std::vector<store::clip::Clip>& clips) {
  SongTable songs;
  for (const auto& clip : clips)
    if (clip.edit.music_asset_id) add_song(songs, db, *clip.edit.music_asset_id);
  return songs;
}

BrollTable collect_broll_media(db::Db& db, const std::vector<store::clip::Clip>& clips) {
  BrollTable media;
  for (const auto& clip : clips)
    for (const auto& insert : clip.edit.broll) {
      if (media.contains(insert.asset_id)) continue;
      if (auto info = broll_media(db, insert.asset_id)) media[insert.asset_id] = std::move(*info);
    }
  return media;
}

}  // namespace pipeline::render
