#pragma once
// The editor's waveform: the peaks of a window of a video's audio, reduced to
// about as many values as the editor has pixel columns. Read afresh from the
// video's "peaks.bin" on every call; nothing is cached or written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "app/dispatcher.hpp"
#include "json/record.hpp"

namespace commands::peaks {

struct WaveformWindow {
  std::uint64_t width = 0;  // the number of values in `peaks`, not the width asked for
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::vector<float> peaks;  // each written in the shortest form that reads back as the same float
};
constexpr auto describe_json(const WaveformWindow*) {
  using namespace json::record;
  using W = WaveformWindow;
  return record<W>("WaveformWindow", field("width", &W::width), field("start_ms", &W::start_ms),
                   field("end_ms", &W::end_ms), field("peaks", &W::peaks));
}

// The window is clamped to the audio's length in whole frames (an end before
// the start becomes the start); a missing "peaks.bin" is NotFound
// "no waveform artifact for video: <id>".
error::Result<WaveformWindow> get_waveform(std::string_view video_id, std::uint64_t width,
                                           std::optional<std::int64_t> start_ms, std::optional<std::int64_t> end_ms);

void register_commands(app::Registry& registry);

}  // namespace commands::peaks
