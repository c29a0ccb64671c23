#pragma once
// From a plan to the render job that carries it out: one way for the clips of
// a Get Clips run and for a clip exported from the editor. A plan names its
// media (b-roll, songs, the censor's sound), the fonts of its captions and
// texts, and its logos. The caller gathers those once into a `PlanMedia` (the
// render stage once per run for all its clips, the export for its one plan);
// the job is then made from the plan, the source it is cut from and that
// media without reading a file:
// - every song and every b-roll heard with its sound plays at the gain that
//   puts it under the median voice level of the plan's segments;
// - the output frame follows the plan's ratio, the source's size (the
//   master's, fitted into 1920, when there is one) its fallback;
// - the logos are laid at that frame's width, each over its span.
// What the media lacks (an asset that did not resolve, a font not loaded)
// simply renders without it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clients/ffmpeg_encoders.hpp"
#include "domain/text_style.hpp"
#include "pipeline/captions/font.hpp"
#include "pipeline/master.hpp"
#include "pipeline/peaks.hpp"
#include "domain/plan.hpp"
#include "pipeline/render/clip.hpp"
#include "pipeline/render/effects.hpp"
#include "pipeline/render/inputs.hpp"

namespace pipeline::render {

namespace fs = std::filesystem;

// The picture and sound a plan is cut from, and how it is encoded.
struct RenderSource {
  fs::path path;
  double offset_s = 0;  // where the clip's timeline begins in `path`
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double frame_rate = 30;
  std::optional<master::MasterSource> master;
  clients::ffmpeg::EncoderBackend encoder = clients::ffmpeg::EncoderBackend::Software;
  std::uint32_t encoder_threads = 0;  // 0: ffmpeg's own choice
  std::counting_semaphore<>* encoder_slots = nullptr;
  std::optional<double> picture_end_s;  // see clients::ffmpeg::RenderGraphInput
};

// A style's font: its family and weight.
using FontKey = std::pair<std::string, std::uint32_t>;

// The built-in fonts and the user's.
struct FontDirs {
  fs::path builtin;
  fs::path user;
};

// What plans name, looked up and measured once.
struct PlanMedia {
  // A b-roll asset's mean level is measured when a plan plays it with its sound.
  BrollTable broll;
  SongTable songs;
  std::map<std::string, std::string, std::less<>> sounds;  // the censor's sounds: asset id to file
  std::map<FontKey, SubtitleFont> fonts;
  // The video's levels, for the voice level; read only when some plan mixes sound under the voice.
  std::optional<peaks::PeaksData> peaks;
};

// Loads the style's font into the media, once.
void add_font(PlanMedia& media, const domain::text_style::TextStyle& style, const FontDirs& dirs);

// The b-roll assets the plan plays with their sound, in plan order, each once.
std::vector<std::string> audible_broll(const domain::plan::RenderPlan& plan);
// Whether the plan mixes a song or a b-roll's sound under the voice.
bool mixes_under_voice(const domain::plan::RenderPlan& plan);
// The median voice level of the plan's segments when the plan mixes sound
// under the voice; none otherwise or without levels.
std::optional<double> plan_voice_level(const domain::plan::RenderPlan& plan, const std::optional<peaks::PeaksData>& peaks);

// The output frame of `ratio` with the source's size, or the master's fitted
// into 1920 when there is one, as its fallback.
std::pair<std::uint32_t, std::uint32_t> output_frame(std::string_view ratio, std::uint32_t source_width,
                                                     std::uint32_t source_height,
                                                     const std::optional<master::MasterSource>& master);

RenderJob resolve_render_job(const domain::plan::RenderPlan& plan, const RenderSource& source, const PlanMedia& media);

}  // namespace pipeline::render
