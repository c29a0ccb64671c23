#pragma once
// The render stage driver: decides between the Full HD master and the proxy,
// finds the job's clips that have no rendered file yet, gathers once what every
// clip's render shares, sizes a worker pool and runs the per-clip render on
// it, then records every clip whose file exists as rendered.
//
// A clip's file is "{clip id}.mp4" in "clips/{video id}" below the application
// data directory; a clip is rendered when that file exists and is whole, so
// an interrupted run resumes with the missing or damaged clips only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>

#include "clients/ffmpeg_encoders.hpp"
#include "db/db.hpp"
#include "domain/pipeline_config.hpp"
#include "error/error.hpp"
#include "domain/calibration.hpp"
#include "pipeline/active_speaker/records.hpp"
#include "pipeline/captions/font.hpp"
#include "pipeline/faces/model.hpp"
#include "pipeline/master.hpp"
#include "pipeline/peaks.hpp"
#include "pipeline/render/effects.hpp"
#include "pipeline/render/inputs.hpp"
#include "pipeline/render/resolve.hpp"
#include "pipeline/transcribe/model.hpp"
#include "store/clip.hpp"

namespace pipeline::render_stage {

namespace fs = std::filesystem;
using domain::pipeline_config::PipelineConfig;
using ProgressFn = std::function<void(double)>;

using domain::calibration::RenderCalibration;

// What every clip's render of one run shares, read-only.
struct RenderStageInputs {
  db::Db* db = nullptr;
  clients::ffmpeg::EncoderChoice encoder;
  std::uint32_t encoder_threads = 0;  // each render's share of the cores; 0: ffmpeg's own choice
  std::counting_semaphore<>* encoder_slots = nullptr;  // the pool's encoders side by side
  fs::path proxy;                // the sound input: the proxy, or the original before it exists
  double proxy_offset_s = 0;     // where the proxy's timeline begins in `proxy`
  std::uint32_t proxy_width = 0;
  std::uint32_t proxy_height = 0;
  double proxy_fps = 30.0;
  std::optional<double> proxy_picture_end_s;  // see clients::ffmpeg::RenderGraphInput
  std::optional<master::MasterSource> master;
  std::pair<std::uint32_t, std::uint32_t> output_size;
  fs::path clips_dir;
  const PipelineConfig* config = nullptr;

  // Loaded once per job before the pool starts; absent artifacts stay empty.
  std::vector<peaks::SilenceSpan> silences;
  // The songs and b-roll of the clips' edits, the caption font (with captions
  // on) and the levels (when some clip mixes sound under the voice).
  render::PlanMedia media;
  std::optional<faces::FaceAnalysis> faces;
  std::optional<active_speaker::SpeakerAnalysis> speaker;  // who speaks when, read with the faces
  std::vector<std::int64_t> shot_cuts;
  std::optional<transcribe::Transcript> transcript;  // only with captions on

  // Told how far a clip's render has come (its own fraction, 0 to 1) while
  // its encoder runs; called on worker threads. None: not told.
  std::function<void(const std::string& clip_id, double fraction)> clip_progress;
};

// Renders one clip into "{clip id}.mp4" in the inputs' clips folder. Called on
// worker threads.
using RenderClipFn = std::function<error::Result<void>(const store::clip::Clip&, const RenderStageInputs&)>;

struct RenderStageRun {
  std::string video_id;
  std::string job_id;
  std::string job_kind;                     // "get-clips", ... for the error without a configuration
  const PipelineConfig* config = nullptr;   // none for a transcription
  fs::path proxies_dir;
  fs::path masters_dir;
  fs::path downloads_dir;                   // a link's whole download
  fs::path clips_root;                      // application data directory / "clips"
  fs::path builtin_fonts_dir;               // the assets tree's "fonts"
  fs::path user_fonts_dir;                  // application data directory / "fonts"
  std::optional<RenderCalibration> calibration;  // the stored record's render section
  std::optional<clients::ffmpeg::EncoderChoice> encoder;  // none: the process's choice
  RenderClipFn render_clip;
  // Set when the run read its pictures from the original: what the proxy will
  // be. The clips then render from the original as their master, at either
  // quality, and take their sound from it too while the proxy is not made.
  std::optional<clients::ffmpeg::ProbeInfo> proxy_stand_in;
};

// Answers whether it skipped (no clip needed rendering). A clip that fails to
// render fails alone: the others render, and the stage fails only when no
// clip could be rendered or a stop was asked. Progress grows while the clips
// render: each pending clip owns an equal share, filled as its encoder goes.
error::Result<bool> run_render_stage(db::Db& db, const RenderStageRun& run, const ProgressFn& progress);

// Whether the clip's file from an earlier run stands: it must pass the same
// check as a fresh render (see render::planned_length; no length bound without
// a stored plan). One that fails is removed so the clip renders again; a stop
// asked meanwhile is an error.
error::Result<bool> kept_render(db::Db& db, const fs::path& clips_dir, const store::clip::Clip& clip,
                                double frame_rate);

inline constexpr std::size_t kMasterWorkerCap = 3;
// The pool size: the calibrated count when it was measured for this encoder
// (0 read as 1), else 3 for libx264 and 2 for a hardware encoder; at most
// kMasterWorkerCap with a master, and at most one more than the CPU
// budget's `budget` threads. `env` (BROLVEK_RENDER_WORKERS) replaces that when it holds a
// count. Always between 1 and `pending`.
std::size_t worker_count(clients::ffmpeg::EncoderBackend backend, const std::optional<RenderCalibration>& calibration,
                         bool has_master, std::size_t pending, std::size_t budget,
                         std::optional<std::string_view> env);

// The encoder threads of each of `workers` renders side by side on `cores`:
// its share of the cores and one more (an encoder waiting on its filters
// leaves no core idle); 0, ffmpeg's own choice, for a render alone.
std::uint32_t encoder_threads(std::size_t workers, std::size_t cores);

// The output frame of a "W:H" ratio with its longer side 1920; otherwise the
// fallback size, each side even and at least 2.
std::pair<std::uint32_t, std::uint32_t> parse_aspect_ratio(std::string_view ratio, std::uint32_t fallback_width,
                                                           std::uint32_t fallback_height);

}  // namespace pipeline::render_stage
