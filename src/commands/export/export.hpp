#pragma once
// Exporting one edited clip from the editor: the plan the page sends is
// rendered into the file the user chose, from the proxy ("hd") or, when Full
// HD is asked for and the master passes its check, from the master. The
// command checks the plan, claims the export flag and the single-operation
// slot ("export:{clip id}"), gathers the render's inputs on the blocking pool
// and starts the export's own thread, which reports "export://progress" and
// releases the slot, then the flag, as its last acts.
//
// (The namespace is clip_export: "export" is a C++ keyword.)
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "domain/time_range.hpp"
#include "error/error.hpp"
#include "lib/dispatcher.hpp"
#include "lib/state.hpp"
#include "pipeline/plan/model.hpp"
#include "pipeline/render/clip.hpp"

namespace commands::clip_export {

namespace fs = std::filesystem;

struct ExportProgress {
  std::string clip_id;
  std::string stage;  // "preparing", "fetching", "rendering"
  double fraction = 0;
  std::string status;  // "running", "completed", "failed", "cancelled"
  std::optional<std::string> error;
  std::optional<std::string> quality;  // "hd" or "full_hd" on the completed event
};
nlohmann::ordered_json to_json(const ExportProgress& progress);

// Sends a stage's progress only when its integer percent changes.
class PercentTracker {
 public:
  // True when this fraction's percent differs from the last one sent.
  bool should_send(double fraction);

 private:
  std::atomic<std::uint64_t> last_{std::numeric_limits<std::uint64_t>::max()};
};

struct ExportJob {
  std::string clip_id;
  std::string video_id;
  std::string operation_key;
  std::string output_path;
  ::pipeline::plan::RenderPlan plan;
  ::pipeline::render::RenderJob render;
  std::optional<std::pair<double, double>> range;
  bool full_hd_wanted = false;
  fs::path proxy_path;
  fs::path data_dir;
  lib::RunningFlag running;
};

// Checks, claims and gathers; answers once the export thread has started.
error::Result<void> export_clip(lib::App& app, db::Db& db, const lib::ExportState& state, const std::string& clip_id,
                                const std::string& output_path, ::pipeline::plan::RenderPlan plan,
                                const std::optional<std::string>& quality);
// Cancels the export of that clip, if it is the current operation.
void cancel_export(std::string_view clip_id);
void run_export_thread(lib::App& app, db::Db& db, ExportJob job);

std::optional<std::string> resolve_asset_path(db::Db& db, std::string_view asset_id);
std::vector<std::string> unmuted_broll_ids(const std::vector<::pipeline::plan::PlanSegment>& segments);
std::vector<domain::time_range::TimeRange> segment_ranges(const std::vector<::pipeline::plan::PlanSegment>& segments);
std::vector<::pipeline::render::WatermarkOverlay> watermark_overlays(
    const std::vector<::pipeline::plan::PlanWatermark>& marks, std::uint32_t output_width);

// The folder of the exports' work files, and the notes of their part files.
fs::path work_root(const fs::path& data_dir);
// At start-up: removes the part files that exports killed midway left beside
// the users' files, and the work files of those exports.
void remove_leftovers(const fs::path& data_dir);

void register_commands(lib::Registry& registry);

}  // namespace commands::clip_export
