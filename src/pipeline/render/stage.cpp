#include "pipeline/render/stage.hpp"

#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "config/artifacts.hpp"
#include "pipeline/files.hpp"
#include "pipeline/active_speaker/timeline.hpp"
#include "pipeline/captions/pages.hpp"
#include "pipeline/music.hpp"
#include "pipeline/plan/builder.hpp"
#include "pipeline/shots.hpp"
#include "pipeline/analysis_ranges.hpp"

namespace pipeline::render {

namespace {

template <class T>
std::optional<T> present(error::Result<std::optional<T>> read) {
  if (!read || !*read) return std::nullopt;
  return std::move(**read);
}

}  // namespace

std::optional<plan::RenderPlan> build_stage_plan(const PlanContext& context) {
  const auto& clip = context.clip;
  const auto& in = context.inputs;
  plan::PlanInputs plan_inputs;
  plan_inputs.layout = in.config->layout;
  plan_inputs.captions = in.config->captions;
  plan_inputs.branding = in.config->branding;
  plan_inputs.silences = in.silences;
  plan_inputs.follow_paths = context.follow_paths;
  if (in.faces)
    plan_inputs.speaker_timeline = active_speaker::speaker_timeline({{clip.start_ms, clip.end_ms}}, *in.faces, in.speaker);
  for (const auto& [id, media] : in.broll_media)
    plan_inputs.broll_assets.emplace(
        id, plan::BrollAsset{{media.width, media.height}, media.kind == BrollMediaKind::StillImage, media.muted});
  plan_inputs.source_w = in.proxy_width;
  plan_inputs.source_h = in.proxy_height;
  plan_inputs.out = {in.output_size.first, in.output_size.second};
  if (in.transcript) {
    plan_inputs.transcript = &*in.transcript;
    plan_inputs.caption_pages = captions::build_pages;
  }
  return plan::build_render_plan(clip, plan_inputs);
}

std::optional<transcribe::Transcript> load_transcript_opt(std::string_view video_id) {
  return present(config::artifacts::read_transcript(
      config::artifacts::video_artifact_path(video_id, config::artifacts::ArtifactKind::Transcript)));
}

std::optional<faces::FaceAnalysis> load_faces_opt(std::string_view video_id) {
  return present(faces::read_faces(video_id));
}

std::optional<peaks::PeaksData> load_peaks_opt(std::string_view video_id) {
  auto read = peaks::read_peaks(config::artifacts::video_artifact_path(video_id, config::artifacts::ArtifactKind::Peaks));
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::vector<std::int64_t> load_shot_cuts(std::string_view video_id) {
  auto shots = present(shots::read_shots(video_id));
  return shots ? std::move(shots->cuts) : std::vector<std::int64_t>{};
}

std::optional<SubtitleFont> stage_caption_font(const domain::pipeline_config::PipelineConfig& config,
                                               const fs::path& builtin_dir, const fs::path& user_dir) {
  const auto& base = config.captions.style.base;
  return captions::load_subtitle_font(base.font, base.weight, builtin_dir, user_dir);
}

std::optional<WatermarkOverlay> stage_watermark_overlay(const domain::pipeline_config::BrandingConfig& branding,
                                                        std::uint32_t output_width) {
  return branding_watermark_overlay(output_width, branding.watermark_path, branding.x, branding.y, branding.size,
                                    branding.opacity);
}

void load_shared_inputs(RenderStageInputs& in, db::Db& db, std::string_view video_id,
                        const std::vector<store::clip::Clip>& clips, const fs::path& builtin_fonts,
                        const fs::path& user_fonts) {
  in.songs = measure_song_loudness(db, clips);
  if (!in.songs.empty()) in.peaks = load_peaks_opt(video_id);
  in.bed_db = music::bed_db();
  in.broll_media = collect_broll_media(db, clips);
  in.faces = load_faces_opt(video_id);
  if (in.faces) in.speaker = present(active_speaker::read_analysis(video_id));
  in.shot_cuts = load_shot_cuts(video_id);
  if (in.config->captions.enabled) {
    in.transcript = load_transcript_opt(video_id);
    in.caption_font = stage_caption_font(*in.config, builtin_fonts, user_fonts);
  }
  in.watermark = stage_watermark_overlay(in.config->branding, in.output_size.first);
}

std::optional<double> clip_voice_level(const store::clip::Clip& clip, const RenderStageInputs& inputs) {
  if (!inputs.peaks) return std::nullopt;
  std::vector<domain::time_range::TimeRange> ranges;
  for (const auto& r : clip.segments) ranges.push_back({r.start_ms, r.end_ms});
  return analysis_ranges::median_level(inputs.peaks->levels, inputs.peaks->hop_ms, ranges);
}

std::optional<ClipMusic> clip_music(const store::clip::Clip& clip, const RenderStageInputs& inputs,
                                    std::optional<double> voice_level) {
  if (!clip.edit.music_asset_id) return std::nullopt;
  auto song = inputs.songs.find(*clip.edit.music_asset_id);
  if (song == inputs.songs.end()) return std::nullopt;
  return ClipMusic{song->first, song->second.path, music::gain_db(voice_level, song->second.mean_db, inputs.bed_db)};
}

RenderJob stage_render_job(const RenderStageInputs& in, std::optional<double> voice_level,
                           const std::optional<ClipMusic>& music) {
  RenderJob job;
  job.voice_level = voice_level;
  job.source_path = files::text(in.proxy);
  job.source_offset_s = in.proxy_offset_s;
  if (music) job.music.push_back({music->asset_id, music->path, music->gain_db});
  if (in.watermark) job.watermarks.push_back(*in.watermark);
  job.master = in.master;
  job.caption_font = in.caption_font;
  for (const auto& [id, media] : in.broll_media) {
    job.broll_inputs[id] = {media.path, media.kind == BrollMediaKind::StillImage, media.has_audio};
    if (media.mean_db) job.broll_levels[id] = *media.mean_db;
  }
  job.source_width = in.proxy_width;
  job.source_height = in.proxy_height;
  job.frame_rate = in.proxy_fps;
  std::tie(job.output_width, job.output_height) = in.output_size;
  job.encoder = in.encoder.backend;
  job.encoder_threads = in.encoder_threads;
  job.encoder_slots = in.encoder_slots;
  return job;
}

error::Result<void> render_stage_clip(const store::clip::Clip& clip, const RenderStageInputs& inputs,
                                      const PlanBuilderFn& build_plan) {
  PlanContext context{clip, inputs, {}};
  if (inputs.faces)
    context.follow_paths = faces::build_follow_paths(inputs.faces->tracks, clip.start_ms, clip.end_ms,
                                                     inputs.shot_cuts, faces::gap_tolerance_ms(inputs.faces->sample_fps));
  auto plan = build_plan(context);
  if (!plan) return error::fail(error::render(fmt::format("clip {} has zero duration", clip.id)));
  if (auto stored = store::clip::set_plan(*inputs.db, clip.id, *plan); !stored) return error::fail(stored.error());

  auto voice = clip_voice_level(clip, inputs);
  auto job = stage_render_job(inputs, voice, clip_music(clip, inputs, voice));
  fs::path output = inputs.clips_dir / (clip.id + ".mp4");
  fs::path part = part_path_for(output);
  fs::path work = inputs.clips_dir / ("." + clip.id);
  ProgressFn progress;
  if (inputs.clip_progress) progress = [&](double fraction) { inputs.clip_progress(clip.id, fraction); };
  auto rendered = render_clip(job, *plan, output, part, work, progress);
  std::error_code ec;
  fs::remove_all(work, ec);
  if (!rendered) {
    files::remove_quietly(part);
    return rendered;
  }
  auto quality = inputs.master ? store::clip::RenderQuality::FullHd : store::clip::RenderQuality::Hd;
  if (auto recorded = store::clip::set_quality(*inputs.db, clip.id, quality); !recorded)
    fmt::print(stderr, "render: couldn't record clip {}'s quality: {}\n", clip.id, error::display(recorded.error()));
  return {};
}

}  // namespace pipeline::render
