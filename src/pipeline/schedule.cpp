#include "pipeline/schedule.hpp"

#include <fmt/core.h>

#include <map>
#include <variant>
#include <string_view>

#include "clients/ffmpeg_probe.hpp"
#include "pipeline/files.hpp"
#include "pipeline/master.hpp"
#include "pipeline/source.hpp"
#include "pipeline/timeline.hpp"
#include "store/video.hpp"

namespace pipeline::schedule {

namespace {

// The earlier stages whose files each stage reads. Stages not listed wait
// for every earlier stage.
const std::map<std::string_view, std::vector<std::string_view>>& reads() {
  static const std::map<std::string_view, std::vector<std::string_view>> table = {
      {"source_prep", {}},
      {"fetch_media", {}},
      {"extract_audio", {"source_prep", "fetch_media"}},
      {"peaks", {"extract_audio"}},
      {"transcribe", {"extract_audio"}},
      {"diarize", {"extract_audio", "transcribe"}},
      {"detect", {"extract_audio", "peaks", "transcribe", "diarize"}},
      {"edit", {"extract_audio", "peaks", "transcribe", "diarize", "detect"}},
      {"score", {"extract_audio", "peaks", "transcribe", "diarize", "detect", "edit"}},
      {"shots", {"source_prep", "detect", "score"}},
      // The faces stage waits for the shots itself, once its frames are sampled.
      {"faces", {"source_prep", "peaks", "detect", "score"}},
      {"active_speaker", {"source_prep", "extract_audio", "peaks", "transcribe", "detect", "score", "faces"}},
      {"fetch_master", {"source_prep", "score"}},
  };
  return table;
}

// The stages that read the proxy's pictures, or render from it.
bool reads_pictures(std::string_view id) {
  return id == "shots" || id == "faces" || id == "active_speaker" || id == "fetch_master" || id == "render";
}

}  // namespace

std::vector<std::vector<std::size_t>> stage_needs(std::span<const StageDef> stages, bool speech_from_source,
                                                  bool pictures_from_source) {
  std::vector<std::vector<std::size_t>> needs(stages.size());
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const auto found = reads().find(stages[i].id);
    for (std::size_t j = 0; j < i; ++j) {
      const auto id = stages[j].id;
      if (pictures_from_source && reads_pictures(stages[i].id) && id == "source_prep") continue;
      if (found == reads().end()) {
        needs[i].push_back(j);
        continue;
      }
      if (speech_from_source && stages[i].id == "extract_audio" && id == "source_prep") continue;
      for (const auto read : found->second)
        if (read == id) needs[i].push_back(j);
    }
  }
  return needs;
}

namespace {

// A clip job's source file (a link's download) that will be transcoded while
// no proxy exists yet: its proxy is cut at exactly the window's start, so the
// stretch of the file itself can stand in for it. None otherwise.
struct SourceStretch {
  context::SpeechSource stretch;
  clients::ffmpeg::ProbeInfo probe;
};

std::optional<SourceStretch> source_stretch(context::JobRunContext& ctx) {
  if (!ctx.config || !ctx.db) return std::nullopt;
  auto video = store::video::source_info(*ctx.db, ctx.video_id);
  if (!video) return std::nullopt;
  if (files::exists(source::proxy_path(ctx.proxies_dir, ctx.video_id))) return std::nullopt;
  const auto original = source::original_file(*video, ctx.video_id, ctx.downloads_dir);
  if (!original || !files::exists(*original)) return std::nullopt;
  const std::filesystem::path& path = *original;
  auto probe = clients::ffmpeg::probe_info(files::text(path));
  // A stream copy is cut at a key frame, not at the window's start.
  if (!probe || probe->audio_codec.empty() || source::can_stream_copy(*probe)) return std::nullopt;
  const auto& range = ctx.config->range;
  return SourceStretch{{path, source::trim_window(range[0], range[1], video->duration_secs.value_or(0))}, *probe};
}

}  // namespace

std::optional<context::SpeechSource> speech_source(context::JobRunContext& ctx) {
  auto found = source_stretch(ctx);
  if (!found) return std::nullopt;
  return found->stretch;
}

std::optional<context::PictureSource> picture_source(context::JobRunContext& ctx) {
  auto found = source_stretch(ctx);
  if (!found) return std::nullopt;
  // An original that cannot stand in for the proxy (HDR, odd pixels, another
  // shape, no taller) leaves the pictures to the proxy, at either quality.
  if (source::is_hdr(found->probe)) return std::nullopt;
  const auto& window = found->stretch.window;
  auto proxy = source::proxy_stand_in(found->probe, window);
  if (!proxy) return std::nullopt;
  const double start = window ? window->start_secs : 0.0;
  const auto checked =
      master::check_master(found->stretch.path, true, found->probe, *proxy, found->probe.start_time + start, start);
  if (!std::holds_alternative<master::MasterSource>(checked)) return std::nullopt;
  return context::PictureSource{found->stretch.path, source::window_offset_ms(window), *proxy};
}

void settle_timeline(context::JobRunContext& ctx) {
  if (!ctx.config || !ctx.db) return;
  auto video = store::video::source_info(*ctx.db, ctx.video_id);
  if (!video) return;
  // A link's download is whole: only a proxy is cut to a window.
  const bool proxy = files::exists(source::proxy_path(ctx.proxies_dir, ctx.video_id));
  const auto& range = ctx.config->range;
  timeline::JobTimeline job{ctx.video_id,
                            ctx.job_id,
                            source::trim_window(range[0], range[1], video->duration_secs.value_or(0)),
                            proxy,
                            ctx.audio_dir,
                            ctx.app ? ctx.app->data_dir / "clips" / ctx.video_id : std::filesystem::path()};
  auto settled = timeline::settle(*ctx.db, job);
  if (!settled) {
    fmt::print(stderr, "pipeline: failed to check the analyses' window: {}\n", error::display(settled.error()));
    return;
  }
  if (settled->video_analyses)
    fmt::print(stderr, "pipeline: {}: analyses made for another range removed\n", ctx.video_id);
  if (settled->job_outputs) fmt::print(stderr, "pipeline: {}: moments made for another range removed\n", ctx.job_id);
}

std::vector<std::vector<std::size_t>> plan_job(context::JobRunContext& ctx) {
  settle_timeline(ctx);
  ctx.speech_source = speech_source(ctx);
  ctx.picture_source = picture_source(ctx);
  return stage_needs(ctx.stages, ctx.speech_source.has_value(), ctx.picture_source.has_value());
}

}  // namespace pipeline::schedule
