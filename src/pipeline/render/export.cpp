/*
 * Gathers and checks what the export of one edited clip renders from, then helps choose its
 * picture source. export_inputs finds the clip, its run's range and its proxy, probes the proxy,
 * looks up the b-roll and checks the plan, and only then measures levels and collects fonts. Its
 * result feeds original_as_master, which accepts the source already in use as the master, and
 * fetch_export_master, which gets one for the run's range. Both answer an empty optional when they
 * have no master to offer.
 */
#include "pipeline/render/export.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "clients/ffmpeg_encoders.hpp"
#include "config/assets.hpp"
#include "config/cancel.hpp"
#include "error/try.hpp"
#include "pipeline/context.hpp"
#include "pipeline/files.hpp"
#include "pipeline/plan/check.hpp"
#include "pipeline/render/stage.hpp"
#include "pipeline/source.hpp"
#include "store/asset.hpp"
#include "store/clip.hpp"
#include "store/job.hpp"
#include "store/video.hpp"

namespace pipeline::render {

using domain::plan::RenderPlan;

namespace {

// The plan against the preview's length and the library, before any media is measured.
error::Result<void> check_media(db::Db& db, const RenderPlan& plan, double duration_secs, const BrollTable& broll,
                                const LogoList& list_logos) {
  // The logo folder is listed only for a plan with watermarks; an empty list stands in otherwise,
  // so a failing listing can't stop an export that shows no logo.
  BROLVEK_TRY(logos, plan.watermarks.empty() ? error::Result<std::vector<std::string>>{} : list_logos());
  // The lookups below capture locals and arguments by reference, so this context must not be kept
  // beyond the call.
  plan::check::Context context;
  // The probe's length in whole milliseconds, rounded up: a cut at the last frame's end is inside.
  context.video_ms = static_cast<std::int64_t>(std::ceil(std::max(duration_secs, 0.0) * 1000.0));
  context.broll_known = [&](std::string_view id) { return broll.find(id) != broll.end(); };
  context.audio_known = [&](std::string_view id) {
    // A library entry whose file is gone counts as unknown, as does an asset that is neither a
    // song nor a sound effect.
    auto found = store::asset::resolve_path_and_kind(db, id);
    using store::asset::AssetKind;
    return found && (found->second == AssetKind::Song || found->second == AssetKind::Sfx) &&
           files::exists(found->first);
  };
  context.watermark_known = [&](std::string_view path) {
    // Paths are compared as exact text, so the plan must spell a logo just as the list does.
    return std::find(logos->begin(), logos->end(), path) != logos->end();
  };
  return plan::check::against(plan, context);
}

// The b-roll the plan shows, looked up without measuring its sound.
BrollTable shown_broll(db::Db& db, const RenderPlan& plan) {
  BrollTable broll;
  for (const auto& seg : plan.segments)
    for (const auto& window : seg.windows) {
      // An asset already found for an earlier window is not looked up again; one that gave nothing
      // is tried again at its next window and stays out of the table.
      if (!window.broll || broll.contains(window.broll->asset_id)) continue;
      if (auto media = broll_media(db, window.broll->asset_id, false)) broll[window.broll->asset_id] = std::move(*media);
    }
  return broll;
}

// What the checked plan mixes and writes: the levels of the b-roll heard with
// its sound, the songs, the censor's sound, the fonts and the voice's levels.
void measure_media(PlanMedia& media, db::Db& db, std::string_view video_id, const RenderPlan& plan,
                   const fs::path& data_dir) {
  // shown_broll left the levels out, so they are filled in here, once the plan has passed its
  // check.
  for (const auto& id : audible_broll(plan))
    if (auto found = media.broll.find(id); found != media.broll.end() && found->second.has_audio)
      found->second.mean_db = master::mean_volume_db(found->second.path);
  for (const auto& piece : plan.music) add_song(media.songs, db, piece.asset_id);
  // Without a span to censor the sound is not looked up; when no path is found the table simply
  // gets no entry.
  if (plan.censor && !plan.censor->spans.empty() && plan.censor->sfx_asset_id)
    if (auto sound = existing_asset_path(db, *plan.censor->sfx_asset_id))
      media.sounds[*plan.censor->sfx_asset_id] = *sound;
  const FontDirs fonts{config::assets::fonts_dir(), data_dir / "fonts"};
  if (plan.caption) add_font(media, plan.caption->style.base, fonts);
  for (const auto& text : plan.texts) add_font(media, text.style, fonts);
  if (mixes_under_voice(plan)) media.peaks = load_peaks_opt(video_id);
}

}  // namespace

error::Result<ExportInputs> export_inputs(db::Db& db, const fs::path& data_dir, std::string_view clip_id,
                                          const RenderPlan& plan, const LogoList& logos) {
  BROLVEK_TRY(clip, store::clip::get(db, std::string(clip_id)));
  ExportInputs in;
  in.video_id = clip->video_id;
  // A job that can't be read or has no stored settings leaves the range empty, which
  // fetch_export_master later takes as no master.
  if (auto job = store::job::get(db, clip->job_id); job && job->pipeline_config)
    in.range = std::pair{job->pipeline_config->range[0], job->pipeline_config->range[1]};
  BROLVEK_TRY(proxy, source::resolve_proxy_path(db, clip->video_id, context::cache_dirs(data_dir).proxies));
  if (!files::exists(*proxy))
    return error::fail(error::render("This video's preview file is missing — run Get Clips on it again first."));
  auto info = master::try_probe_info(*proxy);
  if (!info || info->width == 0 || info->height == 0)
    return error::fail(error::render("Couldn't read the preview video."));

  // This must come before the check, which knows a b-roll asset only by its entry in this table.
  in.media.broll = shown_broll(db, plan);
  BROLVEK_TRY_VOID(check_media(db, plan, info->duration_secs, in.media.broll, logos));
  measure_media(in.media, db, in.video_id, plan, data_dir);
  in.source.path = *proxy;
  in.source.width = info->width;
  in.source.height = info->height;
  // A probe without a usable rate falls back to 30, as the filter graph writes the rate into its
  // fps settings.
  in.source.frame_rate = info->fps > 0 ? info->fps : 30.0;
  in.source.picture_end_s = clients::ffmpeg::early_picture_end_s(*info);
  in.source.encoder = clients::ffmpeg::encoder_choice().backend;
  return in;
}

std::optional<master::MasterSource> original_as_master(db::Db& db, const ExportInputs& in, const fs::path& data_dir) {
  auto video = store::video::source_info(db, in.video_id);
  if (!video) return std::nullopt;
  const auto original = source::original_file(*video, in.video_id, context::cache_dirs(data_dir).downloads);
  // Only when the export already reads the original itself can it serve as the master; a separate
  // proxy file ends the attempt here.
  if (!original || *original != in.source.path) return std::nullopt;
  auto info = master::try_probe_info(in.source.path);
  // The height decides: a 720-line picture is turned down, a 1080-line one passes unless it is
  // HDR.
  if (!info || info->height < 792 || source::is_hdr(*info)) return std::nullopt;
  return master::MasterSource{in.source.path, std::nullopt, info->width, info->height, 0, 0};
}

error::Result<std::optional<master::MasterSource>> fetch_export_master(db::Db& db, const ExportInputs& in,
                                                                       const fs::path& data_dir,
                                                                       const master::ProgressFn& progress) {
  // Without the run's range there is no stretch to cut a master for.
  if (!in.range) return std::optional<master::MasterSource>{};
  const auto dirs = context::cache_dirs(data_dir);
  auto fetched = master::fetch_master(db, in.video_id, in.range->first, in.range->second, in.source.path, dirs.masters,
                                      dirs.downloads, &progress);
  if (fetched) return std::move(fetched->master);
  // A stop must end the export with the fetch's error; any other failure falls through to
  // rendering from the proxy.
  if (config::cancel::is_shutting_down() || config::cancel::is_cancelled()) return error::fail(fetched.error());
  (void)error::user_message(fetched.error());
  fmt::print(stderr, "export: couldn't get the Full HD source ({}) — rendering HD\n", error::display(fetched.error()));
  return std::optional<master::MasterSource>{};
}

}  // namespace pipeline::render
