#pragma once
// The gain the editor proposes for a library song under the voice of chosen
// ranges of a video (the rule of pipeline::music). Nothing is stored; no
// missing input is an error: it gives the default gain.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "domain/time_range.hpp"
#include "app/dispatcher.hpp"

namespace commands::music {

using domain::time_range::TimeRange;

// The song's file for a library id, or none: an unknown id, a failed lookup
// and a file that is gone all mean no song.
std::optional<std::string> song_path(db::Db& db, std::string_view asset_id);

// Blocking: measures the song (when there is one) and the voice, then applies the rule.
double compute_music_gain(std::string_view video_id, const std::vector<TimeRange>& ranges,
                          const std::optional<std::string>& song);

void register_commands(app::Registry& registry);

}  // namespace commands::music
