#pragma once
// Exporting one edited clip from the editor: the plan the page sends is
// rendered into the file the user chose, from the proxy ("hd") or, when Full
// HD is asked for and the master passes its check, from the master. The
// command checks the plan's shape and the output's folder, claims the export
// flag and the single-operation slot ("export:{clip id}"), has the render
// layer gather the plan's inputs on the blocking pool (pipeline/render/
// export.hpp) and starts the export's own thread, which resolves the render
// job once the source is known, reports "export://progress" and releases the
// slot, then the flag, as its last acts.
//
// (The namespace is clip_export: "export" is a C++ keyword.)
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "error/error.hpp"
#include "json/record.hpp"
#include "app/dispatcher.hpp"
#include "app/state.hpp"
#include "domain/plan.hpp"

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
constexpr auto describe_json(const ExportProgress*) {
  using namespace json::record;
  using P = ExportProgress;
  return record<P>("ExportProgress", field("clip_id", &P::clip_id), field("stage", &P::stage),
                   field("fraction", &P::fraction), field("status", &P::status), field("error", &P::error),
                   field("quality", &P::quality));
}
nlohmann::ordered_json to_json(const ExportProgress& progress);

// Sends a stage's progress only when its integer percent changes.
class PercentTracker {
 public:
  // True when this fraction's percent differs from the last one sent.
  bool should_send(double fraction);

 private:
  std::atomic<std::uint64_t> last_{std::numeric_limits<std::uint64_t>::max()};
};

// Checks and claims, then has the render layer gather what the plan needs;
// answers once the export thread has started.
error::Result<void> export_clip(app::App& app, db::Db& db, const app::ExportState& state, const std::string& clip_id,
                                const std::string& output_path, domain::plan::RenderPlan plan,
                                const std::optional<std::string>& quality);
// Cancels the export of that clip, if it is the current operation.
void cancel_export(std::string_view clip_id);

// The folder of the exports' work files, and the notes of their part files.
fs::path work_root(const fs::path& data_dir);
// At start-up: removes the part files that exports killed midway left beside
// the users' files, and the work files of those exports.
void remove_leftovers(const fs::path& data_dir);

void register_commands(app::Registry& registry);

}  // namespace commands::clip_export
