/*
 * Serves a window of a video's stored peaks, reduced to roughly the requested width. The whole
 * artifact is read first, because its hop and peak count give the audio length to which the window
 * is clamped; the reduced values then set the reported width. A second command hands the editor
 * the cut snap window from the cuts pipeline.
 */
#include "commands/peaks.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "app/typed_command.hpp"
#include "config/artifacts.hpp"
#include "error/try.hpp"
#include "pipeline/cuts.hpp"
#include "pipeline/peaks.hpp"

namespace commands::peaks {

namespace {

// A window of a video's waveform, about `width` values wide.
struct WaveformArgs {
  std::string video_id;
  std::uint64_t width = 0;
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
};
constexpr auto describe_json(const WaveformArgs*) {
  using namespace json::record;
  using A = WaveformArgs;
  return record<A>("WaveformArgs", field("videoId", &A::video_id), field("width", &A::width),
                   field("startMs", &A::start_ms), field("endMs", &A::end_ms));
}

}  // namespace

error::Result<WaveformWindow> get_waveform(std::string_view video_id, std::uint64_t width,
                                           std::optional<std::int64_t> start_ms, std::optional<std::int64_t> end_ms) {
  const auto path = config::artifacts::video_artifact_path(video_id, config::artifacts::ArtifactKind::Peaks);
  std::error_code ec;
  // An empty path and a missing file get the same NotFound answer.
  if (path.empty() || !std::filesystem::exists(path, ec))
    return error::fail(error::not_found(fmt::format("no waveform artifact for video: {}", video_id)));
  BROLVEK_TRY(data, pipeline::peaks::read_peaks(path));
  // Each peak covers hop_ms, so 500 peaks with a hop of 10 give 5000 ms.
  const auto total = static_cast<std::int64_t>(data->hop_ms) * static_cast<std::int64_t>(data->peaks.size());
  const std::int64_t start = std::clamp<std::int64_t>(start_ms.value_or(0), 0, total);
  // Raising the end to the start keeps the length from going negative: with 5000 ms of audio, 1200
  // to 900 becomes 1200 to 1200, and 6000 to 8000 becomes 5000 to 5000.
  const std::int64_t end = std::max(std::min(end_ms.value_or(total), total), start);
  WaveformWindow window{0, start, end, pipeline::peaks::downsample_peaks(*data, start, end, width)};
  // Set after the reduction, as the number of values may differ from the width asked for.
  window.width = window.peaks.size();
  return window;
}

void register_commands(app::Registry& registry) {
  app::register_typed<WaveformArgs>(registry, "get_waveform", app::Arm::Sync,
                                    [](app::App&, const app::Call&, const WaveformArgs& a) {
                                      return get_waveform(a.video_id, a.width, a.start_ms, a.end_ms);
                                    });
  // The front-end draws the joins where the renderer will put them.
  app::register_typed<app::NoArgs>(registry, "get_cut_snap_window_ms", app::Arm::Sync,
                                   [](app::App&, const app::Call&, const app::NoArgs&) {
                                     return error::Result<std::int64_t>(pipeline::cuts::snap_window_ms());
                                   });
}

}  // namespace commands::peaks
