/*
 * Carries the clips of a render run from stored analyses to finished files. `load_shared_inputs`
 * fills the inputs once, after which rendering a clip only reads them. For each clip,
 * `render_stage_clip` derives the follow paths, has the given builder make a plan, stores it,
 * resolves it into a job and renders that. `build_stage_plan` is such a builder, and turns the
 * shared inputs into what the plan builder takes. Missing analyses leave their part of the plan
 * inputs empty instead of failing the clip.
 */
#include "pipeline/render/stage.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "config/artifacts.hpp"
#include "error/try.hpp"
#include "pipeline/files.hpp"
#include "pipeline/active_speaker/timeline.hpp"
#include "pipeline/captions/pages.hpp"
#include "pipeline/plan/builder.hpp"
#include "pipeline/shots.hpp"

namespace pipeline::render {

namespace {

// A failed read and a successful read that found nothing both come out as none, so the error
// itself is dropped here.
template <class T>
std::optional<T> present(error::Result<std::optional<T>> read) {
  if (!read || !*read) return std::nullopt;
  return std::move(**read);
}

}  // namespace

std::optional<domain::plan::RenderPlan> build_stage_plan(const PlanContext& context) {
  const auto& clip = context.clip;
  const auto& in = context.inputs;
  plan::PlanInputs plan_inputs;
  plan_inputs.layout = in.config->layout;
  plan_inputs.captions = in.config->captions;
  plan_inputs.branding = in.config->branding;
  plan_inputs.silences = in.silences;
  plan_inputs.follow_paths = context.follow_paths;
  // The timeline covers just this clip's span. Without faces none is made, and `speaker` may be
  // empty even when faces are there.
  if (in.faces)
    plan_inputs.speaker_timeline = active_speaker::speaker_timeline({{clip.start_ms, clip.end_ms}}, *in.faces, in.speaker);
  for (const auto& [id, media] : in.media.broll)
    plan_inputs.broll_assets.emplace(
        id, plan::BrollAsset{{media.width, media.height}, media.kind == BrollMediaKind::StillImage, media.muted});
  plan_inputs.source_w = in.proxy_width;
  plan_inputs.source_h = in.proxy_height;
  plan_inputs.out = {in.output_size.first, in.output_size.second};
  if (in.transcript) {
    // Points into the shared inputs instead of copying the transcript, so these have to outlive
    // the plan building. The page builder is set along with it, since pages are made from a
    // transcript.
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
  // This read has no "found nothing" case of its own, only success or failure, so `present` does
  // not fit it.
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::vector<std::int64_t> load_shot_cuts(std::string_view video_id) {
  auto shots = present(shots::read_shots(video_id));
  // No stored shots and shots without a cut look the same to the caller: an empty list.
  return shots ? std::move(shots->cuts) : std::vector<std::int64_t>{};
}

void load_shared_inputs(RenderStageInputs& in, db::Db& db, std::string_view video_id,
                        const std::vector<store::clip::Clip>& clips, const fs::path& builtin_fonts,
                        const fs::path& user_fonts) {
  auto& media = in.media;
  // Songs and b-roll come first because the levels below are read only if one of them will sound
  // under the voice. The configuration must already be set in `in`, as the captions' settings are
  // read from it.
  media.songs = measure_song_loudness(db, clips);
  media.broll = collect_broll_media(db, clips);
  // A b-roll heard with its sound sits under the voice as a song does.
  const bool heard_broll =
      std::any_of(media.broll.begin(), media.broll.end(), [](const auto& entry) { return entry.second.mean_db; });
  if (!media.songs.empty() || heard_broll) media.peaks = load_peaks_opt(video_id);
  in.faces = load_faces_opt(video_id);
  // Speaker analysis is used together with faces when a plan is built, so without faces it is not
  // read at all.
  if (in.faces) in.speaker = present(active_speaker::read_analysis(video_id));
  in.shot_cuts = load_shot_cuts(video_id);
  if (in.config->captions.enabled) {
    in.transcript = load_transcript_opt(video_id);
    add_font(media, in.config->captions.style.base, {builtin_fonts, user_fonts});
  }
}

RenderSource stage_source(const RenderStageInputs& in) {
  // The values are matched to the fields of `RenderSource` by position. Width and height, for one,
  // have the same type, so swapping them would still compile; a new field there needs its place
  // here.
  return {in.proxy,  in.proxy_offset_s,   in.proxy_width,     in.proxy_height, in.proxy_fps,
          in.master, in.encoder.backend, in.encoder_threads, in.encoder_slots, in.proxy_picture_end_s};
}

error::Result<void> render_stage_clip(const store::clip::Clip& clip, const RenderStageInputs& inputs,
                                      const PlanBuilderFn& build_plan) {
  PlanContext context{clip, inputs, {}};
  // Follow paths depend on the clip's own span and are computed per clip, with the shared shot
  // cuts; without faces they stay empty.
  if (inputs.faces)
    context.follow_paths = faces::build_follow_paths(inputs.faces->tracks, clip.start_ms, clip.end_ms,
                                                     inputs.shot_cuts, faces::gap_tolerance_ms(inputs.faces->sample_fps));
  auto plan = build_plan(context);
  if (!plan) return error::fail(error::render(fmt::format("clip {} has zero duration", clip.id)));
  // The plan is stored before rendering starts, so a clip whose render fails still has its plan.
  BROLVEK_TRY_VOID(store::clip::set_plan(*inputs.db, clip.id, *plan));

  const auto job = resolve_render_job(*plan, stage_source(inputs), inputs.media);
  fs::path output = inputs.clips_dir / (clip.id + ".mp4");
  fs::path part = part_path_for(output);
  // Part file and work folder are named after the clip, so clips with different ids do not touch
  // each other's files.
  fs::path work = inputs.clips_dir / ("." + clip.id);
  ProgressFn progress;
  // Captures by reference, the clip and inputs being alive for the whole `render_clip` call; the
  // callback must not be kept beyond it.
  if (inputs.clip_progress) progress = [&](double fraction) { inputs.clip_progress(clip.id, fraction); };
  auto rendered = render_clip(job, *plan, output, part, work, progress);
  std::error_code ec;
  // Runs before the result is looked at, so the work folder goes after a failure too. An error in
  // removing it is ignored.
  fs::remove_all(work, ec);
  if (!rendered) {
    files::remove_quietly(part);
    return rendered;
  }
  auto quality = inputs.master ? store::clip::RenderQuality::FullHd : store::clip::RenderQuality::Hd;
  // The picture is already rendered here, so failing to record its quality is only reported and
  // the clip still counts as done.
  if (auto recorded = store::clip::set_quality(*inputs.db, clip.id, quality); !recorded)
    fmt::print(stderr, "render: couldn't record clip {}'s quality: {}\n", clip.id, error::display(recorded.error()));
  return {};
}

}  // namespace pipeline::render
