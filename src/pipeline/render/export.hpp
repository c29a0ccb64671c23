#pragma once
// What exporting one edited clip renders from. The editor's plan comes from
// outside the backend: it is checked against the video's length and the
// library before anything is measured, then its media is gathered as the
// render stage gathers its clips' (see resolve.hpp), and its render job is
// resolved once the source is known (the proxy, or the Full HD master when it
// is asked for and can be had).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "error/error.hpp"
#include "pipeline/master.hpp"
#include "domain/plan.hpp"
#include "pipeline/render/resolve.hpp"

namespace pipeline::render {

namespace fs = std::filesystem;

struct ExportInputs {
  std::string video_id;
  std::optional<std::pair<double, double>> range;  // the run's range, where a master is cut
  RenderSource source;                             // the proxy, with the process's encoder
  PlanMedia media;
};

// The logos of the user's watermark folder; asked only for a plan that shows one.
using LogoList = std::function<error::Result<std::vector<std::string>>()>;

// The clip's proxy and its media, the plan checked: "error.export.outsideVideo"
// and "error.export.unknownMedia" as the plan checks answer them, a Render
// error when the proxy is missing or cannot be read, the store's errors for
// an unknown clip.
error::Result<ExportInputs> export_inputs(db::Db& db, const fs::path& data_dir, std::string_view clip_id,
                                          const domain::plan::RenderPlan& plan, const LogoList& logos);

// The original (a file, or a link's download) read in place of a preview
// not made yet (see pipeline/preview.hpp) is itself the Full HD source, on
// the clip's timeline, when it is tall enough and not HDR; none otherwise.
std::optional<master::MasterSource> original_as_master(db::Db& db, const ExportInputs& inputs,
                                                       const fs::path& data_dir);
// The Full HD master, fetched (downloaded when it must be) for the run's
// range; none to go on from the proxy when it cannot be had, an error only
// when a stop was asked meanwhile.
error::Result<std::optional<master::MasterSource>> fetch_export_master(db::Db& db, const ExportInputs& inputs,
                                                                       const fs::path& data_dir,
                                                                       const master::ProgressFn& progress);

}  // namespace pipeline::render
