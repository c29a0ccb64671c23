#include "commands/export/export.hpp"

#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "commands/args.hpp"
#include "commands/storage.hpp"
#include "commands/watermark.hpp"
#include "config/cancel.hpp"
#include "config/operation.hpp"
#include "i18n/i18n.hpp"
#include "pipeline/files.hpp"
#include "pipeline/master.hpp"
#include "pipeline/plan/check.hpp"
#include "pipeline/render/clip.hpp"
#include "pipeline/render/export.hpp"
#include "pipeline/render/resolve.hpp"
#include "store/clip.hpp"

namespace commands::clip_export {

namespace {

using domain::plan::RenderPlan;
namespace render = pipeline::render;

void send(app::App& app, const std::string& clip_id, std::string_view stage, double fraction, std::string_view status,
          std::optional<std::string> error = std::nullopt, std::optional<std::string> quality = std::nullopt) {
  ExportProgress p{clip_id, std::string(stage), fraction, std::string(status), std::move(error), std::move(quality)};
  app::emit(app, "export://progress", to_json(p));
}

// Releases what the command claimed: the slot first, then the flag.
void release(const std::string& key, const app::RunningFlag& running) {
  config::cancel::clear_if_current(key);
  app::clear(running);
}

fs::path folder_of(const fs::path& output) { return output.has_parent_path() ? output.parent_path() : fs::path("."); }

// Whether the output's folder takes a file: it exists, is a folder, and a
// part file of the render's own can be made there.
bool folder_takes_output(const fs::path& output, const fs::path& data_dir) {
  std::error_code ec;
  if (!fs::is_directory(folder_of(output), ec)) return false;
  const auto probe = pipeline::files::claim_part_path(output, work_root(data_dir));
  if (probe) pipeline::files::remove_quietly(probe->path);
  return probe.has_value();
}

error::AppError folder_unwritable(const fs::path& output) {
  return error::invalid_input(
      i18n::with(i18n::msg("error.export.folderUnwritable"), "folder", pipeline::files::text(folder_of(output))));
}

struct ExportJob {
  std::string clip_id;
  std::string operation_key;
  std::string output_path;
  RenderPlan plan;
  render::ExportInputs inputs;
  bool full_hd_wanted = false;
  fs::path data_dir;
  app::RunningFlag running;
};

// Full HD: the master when it can be had; none to go on from the proxy,
// an error when a stop was asked while fetching.
error::Result<std::optional<pipeline::master::MasterSource>> full_hd_source(app::App& app, db::Db& db,
                                                                            const ExportJob& job) {
  if (auto original = render::original_as_master(db, job.inputs, job.data_dir)) return original;
  send(app, job.clip_id, "fetching", 0, "running");
  auto tracker = std::make_shared<PercentTracker>();
  pipeline::master::ProgressFn progress = [&app, id = job.clip_id, tracker](double x) {
    if (tracker->should_send(x)) send(app, id, "fetching", x, "running");
  };
  return render::fetch_export_master(db, job.inputs, job.data_dir, progress);
}

// The export's end when its part file cannot be made: said as the render's own failure would be.
void report_failure(app::App& app, const ExportJob& job, const error::AppError& failure) {
  const fs::path output = job.output_path;
  auto shown = error::user_message(folder_takes_output(output, job.data_dir) ? failure : folder_unwritable(output));
  send(app, job.clip_id, "rendering", 0, "failed", i18n::translate(shown.msg, i18n::current_locale()));
}

void render_and_report(app::App& app, db::Db& db, ExportJob& job) {
  fs::path output = job.output_path;
  // Beside the user's file, under a name no file of theirs has; noted, so a
  // start-up after a kill removes it.
  auto claimed = pipeline::files::claim_part_path(output, work_root(job.data_dir));
  if (!claimed) {
    config::cancel::mark_ending(job.operation_key);
    report_failure(app, job, claimed.error());
    return;
  }
  const fs::path part = claimed->path;
  fs::path work = work_root(job.data_dir) / job.clip_id;
  send(app, job.clip_id, "rendering", 0, "running");
  auto tracker = std::make_shared<PercentTracker>();
  const auto render_job = render::resolve_render_job(job.plan, job.inputs.source, job.inputs.media);
  auto rendered = render::render_clip(render_job, job.plan, output, part, work, [&app, &job, tracker](double x) {
    if (tracker->should_send(x)) send(app, job.clip_id, "rendering", x, "running");
  });
  // From here the export only writes its end: a start asked meanwhile waits for the slot.
  config::cancel::mark_ending(job.operation_key);
  std::error_code ec;
  fs::remove_all(work, ec);
  if (rendered) {
    if (auto marked = store::clip::mark_exported(db, job.clip_id); !marked)
      fmt::print(stderr, "export: failed to record exported status: {}\n", error::display(marked.error()));
    send(app, job.clip_id, "rendering", 1.0, "completed", std::nullopt, render_job.master ? "full_hd" : "hd");
    return;
  }
  pipeline::files::remove_quietly(part);
  if (config::cancel::is_shutting_down()) return;
  if (config::cancel::is_cancelled()) {
    send(app, job.clip_id, "rendering", 0, "cancelled");
    return;
  }
  // The folder taken away or locked while rendering: said as such, whatever ffmpeg wrote.
  report_failure(app, job, rendered.error());
}

void run_export_thread(app::App& app, db::Db& db, ExportJob job) {
  send(app, job.clip_id, "preparing", 0, "running");
  bool go_on = true;
  if (job.full_hd_wanted && job.inputs.range) {
    auto master = full_hd_source(app, db, job);
    if (!master) {
      config::cancel::mark_ending(job.operation_key);
      if (!config::cancel::is_shutting_down()) send(app, job.clip_id, "fetching", 0, "cancelled");
      go_on = false;
    } else {
      job.inputs.source.master = std::move(*master);
    }
  }
  if (go_on) render_and_report(app, db, job);
  // A Full HD master fetched for a video deleted meanwhile would stay in the cache for good.
  commands::storage::drop_if_video_gone(app.data_dir, db, job.inputs.video_id);
  release(job.operation_key, job.running);
}

}  // namespace

fs::path work_root(const fs::path& data_dir) { return data_dir / "cache" / "export"; }

void remove_leftovers(const fs::path& data_dir) {
  const auto root = work_root(data_dir);
  pipeline::files::remove_noted_parts(root);
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

nlohmann::ordered_json to_json(const ExportProgress& p) {
  nlohmann::ordered_json out;
  out["clip_id"] = p.clip_id;
  out["stage"] = p.stage;
  out["fraction"] = p.fraction;
  out["status"] = p.status;
  out["error"] = p.error ? nlohmann::ordered_json(*p.error) : nlohmann::ordered_json(nullptr);
  out["quality"] = p.quality ? nlohmann::ordered_json(*p.quality) : nlohmann::ordered_json(nullptr);
  return out;
}

bool PercentTracker::should_send(double fraction) {
  std::uint64_t percent = 0;
  double scaled = fraction * 100.0;
  if (scaled >= 18446744073709551616.0) percent = std::numeric_limits<std::uint64_t>::max();
  else if (scaled > 0) percent = static_cast<std::uint64_t>(scaled);
  return last_.exchange(percent) != percent;
}

error::Result<void> export_clip(app::App& app, db::Db& db, const app::ExportState& state, const std::string& clip_id,
                                const std::string& output_path, RenderPlan plan,
                                const std::optional<std::string>& quality) {
  const bool full_hd = quality && *quality == "full_hd";
  const std::string key = config::operation::export_key(clip_id);
  const auto begun = app::begin_operation(state.running, key);
  if (begun == config::cancel::Begun::KindBusy) return error::fail(error::busy(i18n::msg("error.busy.export")));
  if (begun == config::cancel::Begun::SlotBusy) return error::fail(error::busy(i18n::msg("error.busy.anotherJob")));
  auto failed = [&](error::AppError e) {
    release(key, state.running);
    return error::fail(std::move(e));
  };
  if (auto checked = pipeline::plan::check::shape(plan); !checked) return failed(checked.error());
  if (!folder_takes_output(output_path, app.data_dir)) return failed(folder_unwritable(output_path));
  // Probes, loudness and fonts read files and run tools: not on the command thread.
  // The export holds the slot from here: its tools are its own, and a cancel reaches them.
  auto gathered = app::runtime::blocking(app.runtime, "export", [&]() {
    const config::operation::OutsideOperation working_for_the_export(false);
    return render::export_inputs(db, app.data_dir, clip_id, plan,
                                 [&] { return commands::watermark::list_watermarks(app.data_dir); });
  });
  if (!gathered) return failed(gathered.error());

  ExportJob job{clip_id, key, output_path, std::move(plan), std::move(*gathered), full_hd, app.data_dir, state.running};
  try {
    std::thread([&app, &db, job = std::move(job)]() mutable { run_export_thread(app, db, std::move(job)); }).detach();
  } catch (const std::system_error& e) {
    return failed(error::internal(fmt::format("couldn't start the export: {}", e.what())));
  }
  return {};
}

void cancel_export(std::string_view clip_id) { (void)config::cancel::cancel(config::operation::export_key(clip_id)); }

namespace {

app::Reply export_clip_command(app::App& app, const app::Call& call) {
  auto db = args::database(app, call);
  if (!db) return db.error();
  auto clip_id = app::required(call, "clipId", app::args::text_up_to(app::args::kMaxNameBytes));
  if (!clip_id) return clip_id.error();
  auto output = app::required(call, "outputPath", app::args::text_up_to(app::args::kMaxLongTextBytes));
  if (!output) return output.error();
  auto plan = app::required(call, "plan", args::record<RenderPlan>);
  if (!plan) return plan.error();
  auto quality = app::optional(call, "quality", app::args::text_up_to(app::args::kMaxNameBytes));
  if (!quality) return quality.error();
  return app::reply_from(export_clip(app, **db, app.export_state, *clip_id, *output, std::move(*plan), *quality));
}

// The export of one clip, named by the clip.
struct CancelExportArgs {
  app::Name clip_id;
};
constexpr auto describe_json(const CancelExportArgs*) {
  return json::record::record<CancelExportArgs>("CancelExportArgs", json::record::field("clipId", &CancelExportArgs::clip_id));
}

}  // namespace

void register_commands(app::Registry& registry) {
  // Asynchronous: gathering the inputs probes media and runs ffmpeg, which
  // must not hold up the commands that run one at a time.
  app::register_command(registry, "export_clip", app::Arm::Async, export_clip_command, app::kDocumentBody);
  app::register_typed<CancelExportArgs>(registry, "cancel_export", app::Arm::Sync,
                                        [](app::App&, const app::Call&, const CancelExportArgs& a) -> error::Result<void> {
                                          cancel_export(a.clip_id.text);
                                          return {};
                                        });
}

}  // namespace commands::clip_export
