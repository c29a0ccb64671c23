#include "commands/export/export.hpp"

#include <cmath>
#include <fstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "clients/ffmpeg_encoders.hpp"
#include "commands/args.hpp"
#include "commands/storage.hpp"
#include "commands/watermark.hpp"
#include "config/assets.hpp"
#include "config/cancel.hpp"
#include "config/operation.hpp"
#include "i18n/i18n.hpp"
#include "pipeline/captions/font.hpp"
#include "pipeline/context.hpp"
#include "pipeline/files.hpp"
#include "pipeline/master.hpp"
#include "pipeline/music.hpp"
#include "pipeline/plan/check.hpp"
#include "pipeline/render/inputs.hpp"
#include "pipeline/render_stage.hpp"
#include "pipeline/source.hpp"
#include "pipeline/analysis_ranges.hpp"
#include "store/asset.hpp"
#include "store/job.hpp"
#include "store/video.hpp"

namespace commands::clip_export {

namespace {

using pipeline::plan::RenderPlan;
namespace render = pipeline::render;

void send(lib::App& app, const std::string& clip_id, std::string_view stage, double fraction, std::string_view status,
          std::optional<std::string> error = std::nullopt, std::optional<std::string> quality = std::nullopt) {
  ExportProgress p{clip_id, std::string(stage), fraction, std::string(status), std::move(error), std::move(quality)};
  lib::emit(app, "export://progress", to_json(p));
}

bool stop_requested() { return config::cancel::is_shutting_down() || config::cancel::is_cancelled(); }

// Releases what the command claimed: the slot first, then the flag.
void release(const std::string& key, const lib::RunningFlag& running) {
  config::cancel::clear_if_current(key);
  lib::clear(running);
}

pipeline::captions::SubtitleFont font_of(const domain::text_style::TextStyle& style, const fs::path& builtin,
                                         const fs::path& user) {
  return pipeline::captions::load_subtitle_font(style.font, style.weight, builtin, user);
}

// The plan against the preview's length and the library, before any media is measured.
// B-roll media the plan shows: known ones with their files, unknown ones absent.
using BrollFiles = std::map<std::string, render::BrollInput, std::less<>>;

error::Result<void> check_media(db::Db& db, const fs::path& data_dir, const RenderPlan& plan, double duration_secs,
                                const BrollFiles& broll) {
  auto logos = plan.watermarks.empty() ? error::Result<std::vector<std::string>>{}
                                       : commands::watermark::list_watermarks(data_dir);
  if (!logos) return error::fail(logos.error());
  pipeline::plan::check::Context context;
  // The probe's length in whole milliseconds, rounded up: a cut at the last frame's end is inside.
  context.video_ms = static_cast<std::int64_t>(std::ceil(std::max(duration_secs, 0.0) * 1000.0));
  context.broll_known = [&](std::string_view id) { return broll.find(id) != broll.end(); };
  context.audio_known = [&](std::string_view id) {
    auto found = store::asset::resolve_path_and_kind(db, id);
    using store::asset::AssetKind;
    return found && (found->second == AssetKind::Song || found->second == AssetKind::Sfx) &&
           pipeline::files::exists(found->first);
  };
  context.watermark_known = [&](std::string_view path) {
    return std::find(logos->begin(), logos->end(), path) != logos->end();
  };
  return pipeline::plan::check::against(plan, context);
}

fs::path folder_of(const fs::path& output) { return output.has_parent_path() ? output.parent_path() : fs::path("."); }

// Whether the output's folder takes a file: it exists, is a folder, and the
// part file the render writes beside the output can be made there.
bool folder_takes_output(const fs::path& output) {
  std::error_code ec;
  if (!fs::is_directory(folder_of(output), ec)) return false;
  const fs::path probe = render::part_path_for(output);
  const bool existed = fs::exists(probe, ec);
  const bool opened = static_cast<bool>(std::ofstream(probe, std::ios::binary | std::ios::app));
  if (opened && !existed) pipeline::files::remove_quietly(probe);
  return opened;
}

error::AppError folder_unwritable(const fs::path& output) {
  return error::invalid_input(
      i18n::with(i18n::msg("error.export.folderUnwritable"), "folder", pipeline::files::text(folder_of(output))));
}

// Everything the render needs, gathered off the command thread.
struct Gathered {
  render::RenderJob render;
  std::string video_id;
  std::optional<std::pair<double, double>> range;
  fs::path proxy;
};

error::Result<Gathered> gather(db::Db& db, const fs::path& data_dir, const std::string& clip_id, const RenderPlan& plan) {
  auto clip = store::clip::get(db, clip_id);
  if (!clip) return error::fail(clip.error());
  Gathered g;
  g.video_id = clip->video_id;
  if (auto job = store::job::get(db, clip->job_id); job && job->pipeline_config)
    g.range = std::pair{job->pipeline_config->range[0], job->pipeline_config->range[1]};
  auto proxy = pipeline::source::resolve_proxy_path(db, clip->video_id, data_dir / "cache" / "proxies");
  if (!proxy) return error::fail(proxy.error());
  if (!pipeline::files::exists(*proxy))
    return error::fail(error::render("This video's preview file is missing — run Get Clips on it again first."));
  g.proxy = *proxy;
  auto info = pipeline::master::try_probe_info(*proxy);
  if (!info || info->width == 0 || info->height == 0)
    return error::fail(error::render("Couldn't read the preview video."));
  const auto width = info->width, height = info->height;
  const double fps = info->fps > 0 ? info->fps : 30.0;

  auto& job = g.render;
  BrollFiles broll;
  for (const auto& seg : plan.segments)
    for (const auto& window : seg.windows) {
      if (!window.broll || broll.contains(window.broll->asset_id)) continue;
      auto media = render::broll_media(db, window.broll->asset_id, false);
      if (!media) continue;
      broll[window.broll->asset_id] = {media->path, media->kind == render::BrollMediaKind::StillImage,
                                       media->has_audio};
    }
  if (auto checked = check_media(db, data_dir, plan, info->duration_secs, broll); !checked)
    return error::fail(checked.error());
  job.broll_inputs.insert(broll.begin(), broll.end());
  if (plan.censor && !plan.censor->spans.empty() && plan.censor->sfx_asset_id)
    if (auto sound = resolve_asset_path(db, *plan.censor->sfx_asset_id); sound && pipeline::files::exists(*sound))
      job.censor_sound = *sound;
  auto unmuted = unmuted_broll_ids(plan.segments);
  if (!plan.music.empty() || !unmuted.empty())
    job.voice_level = pipeline::analysis_ranges::median_speech_level(clip->video_id, segment_ranges(plan.segments));
  const double bed = pipeline::music::bed_db();
  for (const auto& m : plan.music) {
    if (std::any_of(job.music.begin(), job.music.end(), [&](const auto& in) { return in.asset_id == m.asset_id; }))
      continue;
    auto path = render::existing_asset_path(db, m.asset_id);
    if (!path) continue;
    auto level = pipeline::master::mean_volume_db(*path);
    job.music.push_back({m.asset_id, *path, pipeline::music::gain_db(job.voice_level, level, bed)});
  }
  for (const auto& id : unmuted) {
    auto input = job.broll_inputs.find(id);
    if (job.broll_levels.contains(id) || input == job.broll_inputs.end() || !input->second.has_audio) continue;
    if (auto level = pipeline::master::mean_volume_db(input->second.path)) job.broll_levels[id] = *level;
  }
  const fs::path builtin = config::assets::fonts_dir(), user = data_dir / "fonts";
  if (plan.caption) job.caption_font = font_of(plan.caption->style.base, builtin, user);
  for (const auto& text : plan.texts) job.text_fonts.push_back(font_of(text.style, builtin, user));
  std::tie(job.output_width, job.output_height) = pipeline::render_stage::parse_aspect_ratio(plan.ratio, width, height);
  job.watermarks = watermark_overlays(plan.watermarks, job.output_width);
  job.encoder = clients::ffmpeg::encoder_choice().backend;
  job.source_path = pipeline::files::text(*proxy);
  job.source_width = width;
  job.source_height = height;
  job.frame_rate = fps;
  return g;
}

// Full HD: the master when it can be had; none to go on from the proxy,
// an error when a stop was asked while fetching.
// The original (a file, or a link's download) read in place of a preview not
// made yet (see pipeline/preview.hpp) is itself the Full HD source, on the
// clip's timeline; none otherwise.
std::optional<pipeline::master::MasterSource> original_as_preview(db::Db& db, const ExportJob& job) {
  auto source = store::video::source_info(db, job.video_id);
  if (!source) return std::nullopt;
  const auto original =
      pipeline::source::original_file(*source, job.video_id, pipeline::context::cache_dirs(job.data_dir).downloads);
  if (!original || *original != job.proxy_path) return std::nullopt;
  auto info = pipeline::master::try_probe_info(job.proxy_path);
  if (!info || info->height < 792 || pipeline::source::is_hdr(*info)) return std::nullopt;
  return pipeline::master::MasterSource{job.proxy_path, std::nullopt, info->width, info->height, 0, 0};
}

error::Result<std::optional<pipeline::master::MasterSource>> fetch_master(lib::App& app, db::Db& db, ExportJob& job) {
  if (auto original = original_as_preview(db, job)) return original;
  send(app, job.clip_id, "fetching", 0, "running");
  auto tracker = std::make_shared<PercentTracker>();
  pipeline::master::ProgressFn progress = [&app, id = job.clip_id, tracker](double x) {
    if (tracker->should_send(x)) send(app, id, "fetching", x, "running");
  };
  const auto dirs = pipeline::context::cache_dirs(job.data_dir);
  auto fetched = pipeline::master::fetch_master(db, job.video_id, job.range->first, job.range->second, job.proxy_path,
                                                dirs.masters, dirs.downloads, &progress);
  if (fetched) return std::move(fetched->master);
  if (stop_requested()) return error::fail(fetched.error());
  (void)error::user_message(fetched.error());
  fmt::print(stderr, "export: couldn't get the Full HD source ({}) — rendering HD\n", error::display(fetched.error()));
  return std::optional<pipeline::master::MasterSource>{};
}

void use_master(ExportJob& job, pipeline::master::MasterSource master) {
  auto [w, h] = pipeline::master::fit_within_1920(master.width, master.height);
  std::tie(job.render.output_width, job.render.output_height) =
      pipeline::render_stage::parse_aspect_ratio(job.plan.ratio, w, h);
  job.render.watermarks = watermark_overlays(job.plan.watermarks, job.render.output_width);
  job.render.master = std::move(master);
}

void render_and_report(lib::App& app, db::Db& db, ExportJob& job) {
  fs::path output = job.output_path;
  fs::path part = render::part_path_for(output);
  // The part lies beside the user's file: noted, so a start-up after a kill removes it.
  pipeline::files::PartNote noted(work_root(job.data_dir), part);
  fs::path work = work_root(job.data_dir) / job.clip_id;
  send(app, job.clip_id, "rendering", 0, "running");
  auto tracker = std::make_shared<PercentTracker>();
  auto rendered = render::render_clip(job.render, job.plan, output, part, work, [&app, &job, tracker](double x) {
    if (tracker->should_send(x)) send(app, job.clip_id, "rendering", x, "running");
  });
  std::error_code ec;
  fs::remove_all(work, ec);
  if (rendered) {
    if (auto marked = store::clip::mark_exported(db, job.clip_id); !marked)
      fmt::print(stderr, "export: failed to record exported status: {}\n", error::display(marked.error()));
    send(app, job.clip_id, "rendering", 1.0, "completed", std::nullopt, job.render.master ? "full_hd" : "hd");
    return;
  }
  pipeline::files::remove_quietly(part);
  if (config::cancel::is_shutting_down()) return;
  if (config::cancel::is_cancelled()) {
    send(app, job.clip_id, "rendering", 0, "cancelled");
    return;
  }
  // The folder taken away or locked while rendering: said as such, whatever ffmpeg wrote.
  auto shown = error::user_message(folder_takes_output(output) ? rendered.error() : folder_unwritable(output));
  send(app, job.clip_id, "rendering", 0, "failed", i18n::translate(shown.msg, i18n::current_locale()));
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

std::optional<std::string> resolve_asset_path(db::Db& db, std::string_view asset_id) {
  auto path = store::asset::resolve_path(db, asset_id);
  if (!path) return std::nullopt;
  return *path;
}

std::vector<std::string> unmuted_broll_ids(const std::vector<pipeline::plan::PlanSegment>& segments) {
  std::vector<std::string> ids;
  for (const auto& seg : segments)
    for (const auto& w : seg.windows)
      if (w.broll && !w.broll->muted) ids.push_back(w.broll->asset_id);
  return ids;
}

std::vector<domain::time_range::TimeRange> segment_ranges(const std::vector<pipeline::plan::PlanSegment>& segments) {
  std::vector<domain::time_range::TimeRange> ranges;
  for (const auto& seg : segments) ranges.push_back({seg.src_start_ms, seg.src_end_ms});
  return ranges;
}

std::vector<render::WatermarkOverlay> watermark_overlays(const std::vector<pipeline::plan::PlanWatermark>& marks,
                                                         std::uint32_t output_width) {
  std::vector<render::WatermarkOverlay> overlays;
  for (const auto& mark : marks)
    if (auto overlay = render::plan_watermark_overlay(output_width, mark)) overlays.push_back(std::move(*overlay));
  return overlays;
}

error::Result<void> export_clip(lib::App& app, db::Db& db, const lib::ExportState& state, const std::string& clip_id,
                                const std::string& output_path, RenderPlan plan,
                                const std::optional<std::string>& quality) {
  const bool full_hd = quality && *quality == "full_hd";
  if (!lib::claim(state.running)) return error::fail(error::busy(i18n::msg("error.busy.export")));
  const std::string key = config::operation::export_key(clip_id);
  if (!config::cancel::begin(key)) {
    lib::clear(state.running);
    return error::fail(error::busy(i18n::msg("error.busy.anotherJob")));
  }
  auto failed = [&](error::AppError e) {
    release(key, state.running);
    return error::fail(std::move(e));
  };
  if (auto checked = pipeline::plan::check::shape(plan); !checked) return failed(checked.error());
  if (!folder_takes_output(output_path)) return failed(folder_unwritable(output_path));
  // Probes, loudness and fonts read files and run tools: not on the command thread.
  // The export holds the slot from here: its tools are its own, and a cancel reaches them.
  auto gathered = lib::runtime::blocking(app.runtime, "export", [&]() {
    const config::operation::OutsideOperation working_for_the_export(false);
    return gather(db, app.data_dir, clip_id, plan);
  });
  if (!gathered) return failed(gathered.error());

  ExportJob job{clip_id,         gathered->video_id, key, output_path, std::move(plan), std::move(gathered->render),
                gathered->range, full_hd,            gathered->proxy, app.data_dir, state.running};
  try {
    std::thread([&app, &db, job = std::move(job)]() mutable { run_export_thread(app, db, std::move(job)); }).detach();
  } catch (const std::system_error& e) {
    return failed(error::internal(fmt::format("couldn't start the export: {}", e.what())));
  }
  return {};
}

void cancel_export(std::string_view clip_id) { (void)config::cancel::cancel(config::operation::export_key(clip_id)); }

void run_export_thread(lib::App& app, db::Db& db, ExportJob job) {
  send(app, job.clip_id, "preparing", 0, "running");
  bool go_on = true;
  if (job.full_hd_wanted && job.range) {
    auto master = fetch_master(app, db, job);
    if (!master) {
      if (!config::cancel::is_shutting_down()) send(app, job.clip_id, "fetching", 0, "cancelled");
      go_on = false;
    } else if (*master) {
      use_master(job, std::move(**master));
    }
  }
  if (go_on) render_and_report(app, db, job);
  // A Full HD master fetched for a video deleted meanwhile would stay in the cache for good.
  commands::storage::drop_if_video_gone(app.data_dir, db, job.video_id);
  release(job.operation_key, job.running);
}

namespace {

lib::Reply export_clip_command(lib::App& app, const lib::Call& call) {
  auto db = args::database(app, call);
  if (!db) return db.error();
  auto clip_id = lib::required(call, "clipId", lib::args::text_up_to(lib::args::kMaxNameBytes));
  if (!clip_id) return clip_id.error();
  auto output = lib::required(call, "outputPath", lib::args::text_up_to(lib::args::kMaxLongTextBytes));
  if (!output) return output.error();
  auto plan = lib::required(call, "plan", args::record<RenderPlan>);
  if (!plan) return plan.error();
  auto quality = lib::optional(call, "quality", lib::args::text_up_to(lib::args::kMaxNameBytes));
  if (!quality) return quality.error();
  return lib::reply_from(export_clip(app, **db, app.export_state, *clip_id, *output, std::move(*plan), *quality));
}

lib::Reply cancel_export_command(lib::App&, const lib::Call& call) {
  auto clip_id = lib::required(call, "clipId", lib::args::text_up_to(lib::args::kMaxNameBytes));
  if (!clip_id) return clip_id.error();
  cancel_export(*clip_id);
  return lib::reply_from(error::Result<void>{});
}

}  // namespace

void register_commands(lib::Registry& registry) {
  // Asynchronous: gathering the inputs probes media and runs ffmpeg, which
  // must not hold up the commands that run one at a time.
  lib::register_command(registry, "export_clip", lib::Arm::Async, export_clip_command, lib::kDocumentBody);
  lib::register_command(registry, "cancel_export", lib::Arm::Sync, cancel_export_command);
}

}  // namespace commands::clip_export
