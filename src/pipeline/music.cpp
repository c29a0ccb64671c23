/*
 * Turns measured voice and song levels into a playback gain, with a bed depth that the environment
 * can override.
 */
#include "pipeline/music.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "clients/ffmpeg_tool.hpp"

namespace pipeline::music {

double bed_db_from(std::optional<std::string_view> value) {
  if (!value) return kDefaultBedDb;
  const std::string text(clients::ffmpeg::trim_blanks(*value));
  if (text.empty()) return kDefaultBedDb;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // Text left after the number, as in "12abc", rejects the whole value; an infinity passes and is
  // clamped.
  if (end != text.c_str() + text.size() || std::isnan(parsed)) return kDefaultBedDb;
  return std::clamp(parsed, 6.0, 40.0);
}

double bed_db() {
  const char* value = std::getenv("BROLVEK_MUSIC_BED_DB");
  return bed_db_from(value ? std::optional<std::string_view>(value) : std::nullopt);
}

double gain_db(std::optional<double> voice_db, std::optional<double> song_db, double bed) {
  if (!voice_db || !song_db) return kDefaultGainDb;
  // Voice at -20, bed 18 and song at -10 give -20 - 18 + 10 = -28 dB.
  return std::clamp(*voice_db - bed - *song_db, kMinGainDb, kMaxGainDb);
}

}  // namespace pipeline::music
