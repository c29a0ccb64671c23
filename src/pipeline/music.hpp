#pragma once
// Music under speech: one rule for the editor's proposal and for the render.
// A song plays at the gain that puts its mean level a fixed depth (the bed
// depth) below the voice of the clip's ranges, within -40..+6 dB; without
// either measurement it plays at -25 dB.
#include <optional>
#include <string_view>

namespace pipeline::music {

inline constexpr double kDefaultGainDb = -25.0;
inline constexpr double kMinGainDb = -40.0;
inline constexpr double kMaxGainDb = 6.0;
inline constexpr double kDefaultBedDb = 18.0;

// BROLVEK_MUSIC_BED_DB read afresh: trimmed, a decimal number clamped to
// 6..40; 18 when unset or not a number.
double bed_db();
double bed_db_from(std::optional<std::string_view> value);

// voice − bed − song, clamped; the default gain when a level is unknown.
double gain_db(std::optional<double> voice_db, std::optional<double> song_db, double bed);

}  // namespace pipeline::music
