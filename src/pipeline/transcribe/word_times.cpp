#include "pipeline/transcribe/word_times.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace pipeline::transcribe::word_times {

namespace {

constexpr std::size_t kFrame = 160;         // 10 ms at 16 kHz
constexpr std::int64_t kQuietFrames = 5;    // 50 ms
constexpr double kQuietShare = 0.05;        // of the loudest frame around the word
constexpr std::int64_t kContextFrames = 50; // how far before the word "around" reaches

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

void snap(WordTimestamp& word, const std::vector<float>& levels) {
  const auto count = static_cast<std::int64_t>(levels.size());
  const std::int64_t first = word.start_ms / 10, last = std::min(word.end_ms / 10, count);
  if (first >= last) return;
  const auto around_begin = levels.begin() + std::max<std::int64_t>(0, first - kContextFrames);
  const float loudest = *std::max_element(around_begin, levels.begin() + std::min(last + 1, count));
  const float quiet = static_cast<float>(loudest * kQuietShare);
  std::int64_t at = first;
  while (at < last && levels[static_cast<std::size_t>(at)] < quiet) ++at;
  if (at - first >= kQuietFrames && at < last) word.start_ms = at * 10;
}

}  // namespace

void start_after_silence(std::vector<Segment>& segments, std::span<const float> samples) {
  const auto levels = frame_levels(samples);
  for (auto& segment : segments)
    for (auto& word : segment.words) snap(word, levels);
}

}  // namespace pipeline::transcribe::word_times
