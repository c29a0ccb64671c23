#include "pipeline/transcribe/word_times.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace pipeline::transcribe::word_times {

namespace {

constexpr std::size_t kFrame = 160;          // 10 ms at 16 kHz
constexpr std::int64_t kQuietFrames = 5;     // 50 ms
constexpr double kQuietShare = 0.05;         // of the loudest frame around the word
constexpr std::int64_t kContextFrames = 50;  // how far before the word "around" reaches
// Recorded speech lies over the hiss of its room and microphone, which may be
// louder than that share and whose frames rise up to 8 dB over its level:
// what is less than three times (10 dB over) the hiss is quiet too. The hiss
// is the quietest tenth of the frames within 1 s of the word, leaving out
// digital silence (which tells nothing of it).
constexpr float kOverHiss = 3.0f;
constexpr std::int64_t kHissFrames = 100;
constexpr float kDigitalSilence = 1e-4f;  // -80 dBFS
// A pause between phrases (as the silences are found); no word holds one.
constexpr std::int64_t kPauseFrames = 30;

// RMS level of every 10 ms frame.
std::vector<float> frame_levels(std::span<const float> samples) {
  std::vector<float> levels(samples.size() / kFrame);
  for (std::size_t f = 0; f < levels.size(); ++f) {
    double sum = 0;
    for (std::size_t i = f * kFrame; i < (f + 1) * kFrame; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    levels[f] = static_cast<float>(std::sqrt(sum / kFrame));
  }
  return levels;
}

// The level of the hiss around frames [first, last).
float hiss_level(const std::vector<float>& levels, std::int64_t first, std::int64_t last) {
  const auto count = static_cast<std::int64_t>(levels.size());
  std::vector<float> near;
  for (auto at = std::max<std::int64_t>(0, first - kHissFrames); at < std::min(count, last + kHissFrames); ++at)
    if (levels[static_cast<std::size_t>(at)] > kDigitalSilence) near.push_back(levels[static_cast<std::size_t>(at)]);
  if (near.empty()) return 0;
  const auto tenth = near.begin() + static_cast<std::ptrdiff_t>(near.size() / 10);
  std::nth_element(near.begin(), tenth, near.end());
  return *tenth;
}

void fit(WordTimestamp& word, const std::vector<float>& levels) {
  const auto count = static_cast<std::int64_t>(levels.size());
  const std::int64_t first = word.start_ms / 10, last = std::min(word.end_ms / 10, count);
  if (first >= last) return;
  const auto around_begin = levels.begin() + std::max<std::int64_t>(0, first - kContextFrames);
  const float loudest = *std::max_element(around_begin, levels.begin() + std::min(last + 1, count));
  const float quiet = std::max(static_cast<float>(loudest * kQuietShare), kOverHiss * hiss_level(levels, first, last));
  const auto is_quiet = [&](std::int64_t at) { return levels[static_cast<std::size_t>(at)] < quiet; };
  const auto sound_end = [&](float under) {
    std::int64_t to = last;
    while (to > first && levels[static_cast<std::size_t>(to - 1)] < under) --to;
    return to;
  };
  std::int64_t to = sound_end(quiet);
  if (to == first) {
    // A word as soft as the hiss (the last of a sentence, trailing off)
    // still ends where the recording's digital silence begins; its start is
    // left.
    to = sound_end(kDigitalSilence);
    if (to > first && last - to >= kQuietFrames) word.end_ms = to * 10;
    return;
  }
  // The word's sound is the stretch its end lies in: it begins after the
  // last pause before it, or after the quiet its time begins with.
  std::int64_t from = first, quiet_run = 0;
  for (std::int64_t at = first; at < to; ++at) {
    quiet_run = is_quiet(at) ? quiet_run + 1 : 0;
    if (quiet_run >= kPauseFrames || (quiet_run == at - first + 1 && quiet_run >= kQuietFrames)) from = at + 1;
  }
  if (last - to >= kQuietFrames) word.end_ms = to * 10;
  if (from > first && from < to) word.start_ms = from * 10;
}

}  // namespace

void fit_to_sound(std::vector<Segment>& segments, std::span<const float> samples) {
  const auto levels = frame_levels(samples);
  for (auto& segment : segments)
    for (auto& word : segment.words) fit(word, levels);
}

}  // namespace pipeline::transcribe::word_times
