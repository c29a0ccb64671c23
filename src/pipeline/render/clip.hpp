#pragma once
// One clip's render plan into one MP4 with one ffmpeg run. The driver writes
// the clip's subtitle scripts (captions, text overlays) into the render's work
// folder, numbers the extra inputs (b-roll, then the censor sound, then the
// songs, all after the source as input 0), asks for the video layers, colour
// chain and sound layers, runs ffmpeg with progress into the part file and
// renames that onto the final path only once the part file is whole: it
// probes, lasts the planned length and its last second decodes. A hardware
// encoder that fails is retried once with libx264, unless a stop was asked.
//
// ffmpeg holds every filter of its graph, with its frames, for the whole run,
// so one run over a plan of many segments and windows needs memory in
// proportion to the plan. A plan whose pieces carry more layers than one run
// should hold first cuts and joins its pieces in groups within that bound,
// into intermediate files in the work folder, picture and sound lossless; the
// clip is then rendered from the joined groups, with the mix, effects,
// subtitles and overlays as usual, its one lossy encode.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <semaphore>
#include <string>
#include <utility>
#include <vector>

#include "clients/ffmpeg_render.hpp"
#include "error/error.hpp"
#include "pipeline/captions/font.hpp"
#include "pipeline/files.hpp"
#include "pipeline/master.hpp"
#include "pipeline/media_check.hpp"
#include "domain/plan.hpp"
#include "pipeline/render/effects.hpp"
#include "pipeline/render/graph.hpp"

namespace pipeline::render {

namespace fs = std::filesystem;
using captions::SubtitleFont;
using ProgressFn = std::function<void(double)>;

struct MusicInput {
  std::string asset_id;
  std::string path;
  double gain_db = -25.0;
};

using InputSpec = clients::ffmpeg::ExtraInput;

// Everything a render needs besides its plan.
struct RenderJob {
  std::optional<double> voice_level;
  std::string source_path;
  double source_offset_s = 0;  // where the clip's timeline begins in source_path
  std::optional<double> picture_end_s;  // see clients::ffmpeg::RenderGraphInput
  std::vector<MusicInput> music;
  std::vector<SubtitleFont> text_fonts;  // one per plan text, in plan order
  std::vector<WatermarkOverlay> watermarks;
  std::optional<master::MasterSource> master;
  std::optional<std::string> censor_sound;
  std::optional<SubtitleFont> caption_font;
  std::map<std::string, BrollInput> broll_inputs;
  std::map<std::string, double> broll_levels;  // mean dB of b-roll footage sound
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  double frame_rate = 30;
  std::uint32_t output_width = 1080;
  std::uint32_t output_height = 1920;
  clients::ffmpeg::EncoderBackend encoder = clients::ffmpeg::EncoderBackend::Software;
  std::uint32_t encoder_threads = 0;  // 0: ffmpeg's own choice
  // The encoders a pool lets run side by side: one is held while ffmpeg
  // encodes, not while the clip's scripts are written or its file checked.
  std::counting_semaphore<>* encoder_slots = nullptr;
};

error::Result<void> render_clip(const RenderJob& job, const domain::plan::RenderPlan& plan, const fs::path& final_path,
                                const fs::path& part_path, const fs::path& work_dir, const ProgressFn& progress);

// The ffmpeg argument list of one render (the subtitle files must already be
// written); exposed for the tests and the benchmark.
struct PreparedRender {
  clients::ffmpeg::RenderGraphInput graph;
  double duration_s = 0;
  std::vector<std::size_t> piece_layers;  // per graph segment: the canvas and its windows
  std::size_t broll_inputs = 0;           // the first extra inputs
};

// The most layers (a piece's canvas and windows) one ffmpeg run holds.
inline constexpr std::size_t kLayersPerRun = 42;

// The pieces [first, end) of each group, in order: runs of consecutive
// pieces whose layers add up to at most `budget` (a piece over it alone); one
// group when the whole plan is within it.
std::vector<std::pair<std::size_t, std::size_t>> segment_groups(const std::vector<std::size_t>& piece_layers,
                                                                std::size_t budget = kLayersPerRun);
// Renders `prepared` from its `groups` of segments: each group's segments
// are cut and joined by a run of their own into a pipe, one group after
// another, while the clip's encode reads the pipes in turn (see
// GroupPipes). The first failure is the render's: a group's, or the encode's
// when it ended before the groups did.
error::Result<void> render_in_groups(const PreparedRender& prepared,
                                     const std::vector<std::pair<std::size_t, std::size_t>>& groups,
                                     const fs::path& work_dir, const ProgressFn& progress);
error::Result<PreparedRender> prepare_render(const RenderJob& job, const domain::plan::RenderPlan& plan,
                                             const fs::path& part_path, const fs::path& work_dir);

// The length a render of `plan` must have (see media_check::render_length).
media_check::Length planned_length(const domain::plan::RenderPlan& plan, double frame_rate);

// The pictures each piece gives, counted on the clip's own clock: a piece
// shows the frames whose start falls within its stretch of the clip, so what
// one piece rounds off or on is carried into the next, and the clip lasts its
// planned length within half a frame however many pieces it has. Each of
// those frames shows the source frame on screen at its moment, wherever the
// source's frames lie against whole multiples of the rate, and no piece shows
// a frame that starts before its own start (where the clock's moment falls
// just before it, that frame is left out). So a camera cut where one piece
// ends and the next begins falls between them, not a frame early or late.
struct ClockedPiece {
  std::uint64_t frames = 0;
  double first_frame_s = 0;  // its first frame is the first to start at this source time or later
};
// Empty without a frame rate.
std::vector<ClockedPiece> clip_clock_pieces(const std::vector<LayerPiece>& pieces, double frame_rate);

using files::part_path_for;

std::vector<std::pair<domain::plan::PlanText, SubtitleFont>> collect_text_fonts(const std::vector<domain::plan::PlanText>& texts,
                                                                        const std::vector<SubtitleFont>& fonts);
std::vector<InputSpec> input_specs(const std::vector<BrollInput>& inputs, double frame_rate);

// 2500 kbit/s (8000 with a master) at 1920 x 1080, scaled up with the frame area.
std::uint32_t video_kbps(bool has_master, std::uint32_t width, std::uint32_t height);

}  // namespace pipeline::render
