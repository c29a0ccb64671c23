#include "commands/peaks.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "app/typed_command.hpp"
#include "config/artifacts.hpp"
#include "error/try.hpp"
#include "pipeline/cuts.hpp"
#include "pipeline/peaks.hpp"

namespace commands::peaks {

namespace {

// The double that the float's shortest text names, so the JSON writer prints
// that same text (0.2f as 0.2, not 0.20000000298023224).
double shortest_as_double(float value) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text - 1, value);
  if (ec != std::errc{}) return value;
  *end = '\0';
  return std::strtod(text, nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const WaveformWindow& window) {
  nlohmann::ordered_json out;
  out["width"] = window.width;
  out["start_ms"] = window.start_ms;
  out["end_ms"] = window.end_ms;
  auto& peaks = out["peaks"] = nlohmann::ordered_json::array();
  for (float p : window.peaks) peaks.push_back(shortest_as_double(p));
  return out;
}

error::Result<WaveformWindow> get_waveform(std::string_view video_id, std::uint64_t width,
                                           std::optional<std::int64_t> start_ms, std::optional<std::int64_t> end_ms) {
  const auto path = config::artifacts::video_artifact_path(video_id, config::artifacts::ArtifactKind::Peaks);
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(path, ec))
    return error::fail(error::not_found(fmt::format("no waveform artifact for video: {}", video_id)));
  BROLVEK_TRY(data, pipeline::peaks::read_peaks(path));
  const auto total = static_cast<std::int64_t>(data->hop_ms) * static_cast<std::int64_t>(data->peaks.size());
  const std::int64_t start = std::clamp<std::int64_t>(start_ms.value_or(0), 0, total);
  const std::int64_t end = std::max(std::min(end_ms.value_or(total), total), start);
  WaveformWindow window{0, start, end, pipeline::peaks::downsample_peaks(*data, start, end, width)};
  window.width = window.peaks.size();
  return window;
}

void register_commands(app::Registry& registry) {
  app::register_command(registry, "get_waveform", app::Arm::Sync, [](app::App&, const app::Call& call) -> app::Reply {
    auto id = app::required(call, "videoId", app::args::text);
    if (!id) return id.error();
    auto width = app::required(call, "width", app::args::u64);
    if (!width) return width.error();
    auto start = app::optional(call, "startMs", app::args::i64);
    if (!start) return start.error();
    auto end = app::optional(call, "endMs", app::args::i64);
    if (!end) return end.error();
    return app::reply_from(get_waveform(*id, *width, *start, *end), [](const auto& w) { return to_json(w); });
  });
  // The front-end draws the joins where the renderer will put them.
  app::register_typed<app::NoArgs>(registry, "get_cut_snap_window_ms", app::Arm::Sync,
                                   [](app::App&, const app::Call&, const app::NoArgs&) {
                                     return error::Result<std::int64_t>(pipeline::cuts::snap_window_ms());
                                   });
}

}  // namespace commands::peaks
