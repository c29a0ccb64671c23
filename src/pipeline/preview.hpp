#pragma once
// The editor's preview of a video whose clips were made from the original
// (a local file, or a link's download):
// a Get Clips run that reads the original's pictures and sound hands the
// preview over here and ends once its clips are rendered. One background
// worker then makes the preview at idle priority (it only takes cores the
// foreground leaves), through the same checks and the same rename into
// place as the run's own preview.
//
// A handed-over preview is noted in "cache/previews/{id}.json" (with the
// stretch of the source it shows) until it is made, so a start-up after a
// kill makes it again; the worker's work files lie beside the notes. Until
// it is made, the video's row names the original for the pages when the
// original lines up with the clips and the page can play it, and nothing
// otherwise. For a cut stretch the page can still play the original from
// the stretch's start (`Pending::original`): the editor opens on it after a
// short wait and says the preview is coming.
//
// Idle priority can starve on a busy machine: once the user waits for a
// preview (`hurry`), it goes first and is made at the interface's priority.
//
// While clips render, the preview steps aside (`RenderHold`): its running
// tool is stopped where it stands and no new one starts until the render
// ends. At idle priority it still took the cores the encoders left between
// frames, and the caches and memory bandwidth beside them (30 cpu-s beside
// a 150 cpu-s render, which took a quarter longer than its encoders alone).
// A preview someone waits for does not step aside.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "clients/ffmpeg_args.hpp"
#include "clients/ffmpeg_probe.hpp"
#include "db/db.hpp"
#include "error/error.hpp"
#include "app/state.hpp"

namespace pipeline::preview {

namespace fs = std::filesystem;
using clients::ffmpeg::TrimWindow;

// The notes and the worker's work files.
fs::path notes_dir(const fs::path& data_dir);

// Whether the page can play the original in place of the preview: a picture
// and sound Chromium decodes, in a container it reads.
bool plays_in_page(const clients::ffmpeg::ProbeInfo& probe, const fs::path& path);

// Notes the video's preview, of the source cut to `window`, points the
// video's row at the original or at nothing meanwhile, and queues it.
error::Result<void> hand_off(app::App& app, db::Db& db, std::string_view video_id,
                             const std::optional<TrimWindow>& window);

// At start-up: removes what a killed worker was writing and queues every
// noted preview.
void resume(app::App& app);

// The original in place of a preview of a cut stretch: the page plays it
// `offset_ms` further on than the clips' timeline.
struct StandIn {
  fs::path path;
  std::int64_t offset_ms = 0;
};

// A preview waiting or being made: how far it is.
struct Pending {
  bool making = false;
  double progress = 0;  // 0 to 1
  // Someone waits for it: made at normal priority, at this nice level.
  std::optional<int> hurried_nice;
  std::optional<StandIn> original;  // a cut stretch of an original the page can play
};
std::optional<Pending> pending(std::string_view video_id);

// Someone waits for the video's preview: it is made next, and its tools,
// the running one included, leave idle priority for the calling thread's
// level. False when none is pending.
bool hurry(std::string_view video_id);

// Stops making the video's preview and drops its note (the video is being
// deleted, or a run makes the preview itself). Returns once its tool has
// stopped, so nothing is renamed into place afterwards.
void forget(const fs::path& data_dir, std::string_view video_id);

// Held while a render is under way: the background preview steps aside
// until the last hold ends (holds may overlap).
class RenderHold {
 public:
  RenderHold();
  ~RenderHold();
  RenderHold(const RenderHold&) = delete;
  RenderHold& operator=(const RenderHold&) = delete;
};

// Whether a render holds the background preview back now.
bool held_for_render();

// Blocks until the video has no preview pending; false when `stopped`
// answered true first (asked every 100 ms).
bool wait_until_made(std::string_view video_id, const std::function<bool()>& stopped);

}  // namespace pipeline::preview
