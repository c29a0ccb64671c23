#pragma once
// The media a render draws on besides its source, looked up once per job (or
// per export): songs with their mean loudness and b-roll assets with their
// kind, sound and displayed size. An asset that cannot be resolved, whose file
// is missing, that is an SVG image, or footage that cannot be probed is left
// out: the clips that name it render without it.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "store/clip.hpp"

namespace pipeline::render {

enum class BrollMediaKind { StillImage, AnimatedGif, Footage };

struct BrollMediaInfo {
  std::optional<double> mean_db;  // footage with sound that is not muted
  std::string path;
  std::uint32_t width = 2;  // displayed size (rotation applied), each at least 2
  std::uint32_t height = 2;
  bool muted = true;
  bool has_audio = false;
  BrollMediaKind kind = BrollMediaKind::StillImage;
};

struct SongLoudness {
  std::string path;
  std::optional<double> mean_db;
};

// The file's extension after the last dot, lower-cased in ASCII; empty without one.
std::string lower_extension(std::string_view path);

// One b-roll asset, or none when it is left out. The mean level is measured
// only for footage with sound that is not muted.
std::optional<BrollMediaInfo> broll_media(db::Db& db, std::string_view asset_id, bool measure_level = true);
// The asset's song file when it resolves and exists.
std::optional<std::string> existing_asset_path(db::Db& db, std::string_view asset_id);

using SongTable = std::map<std::string, SongLoudness, std::less<>>;
using BrollTable = std::map<std::string, BrollMediaInfo, std::less<>>;

// Looks up and measures the song once; one that cannot be had stays out.
void add_song(SongTable& songs, db::Db& db, const std::string& asset_id);

// The songs and b-roll the clips' edit decisions name.
SongTable measure_song_loudness(db::Db& db, const std::vector<store::clip::Clip>& clips);
BrollTable collect_broll_media(db::Db& db, const std::vector<store::clip::Clip>& clips);

}  // namespace pipeline::render
