/*
 * Turns a render plan and its already gathered media into a render job. The plan names assets and
 * fonts by id or key; the helpers look these up in the media and copy path, level or font into the
 * job, passing over what is not there. The voice level and the output size are worked out first,
 * since the song gains and the logo overlays are computed from them. Font loading and the voice
 * level's conditions sit here too, so that callers can prepare the media with the same rules the
 * job is resolved by.
 */
#include "pipeline/render/resolve.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "pipeline/analysis_ranges.hpp"
#include "pipeline/captions/glyphs.hpp"
#include "pipeline/files.hpp"
#include "pipeline/music.hpp"
#include "pipeline/render_stage.hpp"

namespace pipeline::render {

namespace {

FontKey key_of(const domain::text_style::TextStyle& style) { return {style.font, style.weight}; }

// What the renderer draws a family that is not installed in: fontconfig's
// "sans-serif", whose order the fallback list heads.
std::string standard_font() {
  const auto& families = captions::fallback_families();
  return families.empty() ? "sans-serif" : families.front();
}

// None means the style was never loaded into the media. A font that was looked for but not found
// still has an entry, only without data, and is returned.
std::optional<SubtitleFont> font_of(const PlanMedia& media, const domain::text_style::TextStyle& style) {
  auto found = media.fonts.find(key_of(style));
  if (found == media.fonts.end()) return std::nullopt;
  return found->second;
}

void add_broll(RenderJob& job, const domain::plan::RenderPlan& plan, const PlanMedia& media) {
  for (const auto& seg : plan.segments)
    for (const auto& window : seg.windows) {
      if (!window.broll) continue;
      auto found = media.broll.find(window.broll->asset_id);
      if (found == media.broll.end()) continue;
      const auto& info = found->second;
      // Several windows may show the same asset; the first one makes the input and later ones
      // leave it as it is. Only a still image sets the still flag, so an animated GIF goes in as a
      // moving input.
      job.broll_inputs.try_emplace(found->first, BrollInput{info.path, info.kind == BrollMediaKind::StillImage,
                                                            info.has_audio});
    }
  // A level is recorded only for b-roll that some window plays unmuted and whose mean level was
  // measured; the others stay an input without a level.
  for (const auto& id : audible_broll(plan))
    if (auto found = media.broll.find(id); found != media.broll.end() && found->second.mean_db)
      job.broll_levels[id] = *found->second.mean_db;
}

void add_sounds(RenderJob& job, const domain::plan::RenderPlan& plan, const PlanMedia& media) {
  const double bed = music::bed_db();
  for (const auto& piece : plan.music) {
    const auto& id = piece.asset_id;
    // One input serves all pieces of a song: pieces A, B, A give the inputs A, B, in order of
    // first use. The gain therefore belongs to the song, not to the piece.
    if (std::any_of(job.music.begin(), job.music.end(), [&](const auto& in) { return in.asset_id == id; })) continue;
    auto song = media.songs.find(id);
    if (song == media.songs.end()) continue;
    // Reads the job's voice level, so it has to be set before this function runs; it may be empty
    // when no levels were loaded.
    job.music.push_back({id, song->second.path, music::gain_db(job.voice_level, song->second.mean_db, bed)});
  }
  // The sound is looked up only when there is something to censor: a plan with a censor but no
  // spans leaves the job without one.
  if (plan.censor && !plan.censor->spans.empty() && plan.censor->sfx_asset_id)
    if (auto sound = media.sounds.find(*plan.censor->sfx_asset_id); sound != media.sounds.end())
      job.censor_sound = sound->second;
}

// The fonts in plan order; a text without its font ends the list, as the
// scripts pair texts with fonts by position.
void add_fonts(RenderJob& job, const domain::plan::RenderPlan& plan, const PlanMedia& media) {
  if (plan.caption) job.caption_font = font_of(media, plan.caption->style.base);
  for (const auto& text : plan.texts) {
    auto font = font_of(media, text.style);
    // Skipping just this text would shift the later fonts by one place. With three texts and no
    // font for the second, the list holds the first font alone, and the third text gets none even
    // if its own was loaded.
    if (!font) break;
    job.text_fonts.push_back(std::move(*font));
  }
}

}  // namespace

void add_font(PlanMedia& media, const domain::text_style::TextStyle& style, const FontDirs& dirs) {
  auto key = key_of(style);
  // Returning early for a known key also keeps the message below from being repeated for each text
  // in that font.
  if (media.fonts.contains(key)) return;
  auto font = captions::load_subtitle_font(style.font, style.weight, dirs.builtin, dirs.user);
  // Not an error: the renderer draws the text in the first of its fallbacks. Said once per run or export.
  if (!font.data)
    fmt::print(stderr, "render: the font \"{}\" is not installed or cannot be read; its text is drawn in {} instead\n",
               style.font, standard_font());
  // The entry is stored even without data. That keeps the font list in step with the texts, since
  // a missing entry would end it.
  media.fonts.emplace(std::move(key), std::move(font));
}

std::vector<std::string> audible_broll(const domain::plan::RenderPlan& plan) {
  std::vector<std::string> ids;
  for (const auto& seg : plan.segments)
    for (const auto& w : seg.windows)
      if (w.broll && !w.broll->muted && std::find(ids.begin(), ids.end(), w.broll->asset_id) == ids.end())
        ids.push_back(w.broll->asset_id);
  return ids;
}

bool mixes_under_voice(const domain::plan::RenderPlan& plan) { return !plan.music.empty() || !audible_broll(plan).empty(); }

std::optional<double> plan_voice_level(const domain::plan::RenderPlan& plan, const std::optional<peaks::PeaksData>& peaks) {
  // Without a song or audible b-roll there is nothing to set against the voice, so the median is
  // not computed even when levels are at hand.
  if (!peaks || !mixes_under_voice(plan)) return std::nullopt;
  std::vector<domain::time_range::TimeRange> ranges;
  // The ranges are in source time, as the levels are taken over the source's segments and not over
  // the finished clip.
  for (const auto& seg : plan.segments) ranges.push_back({seg.src_start_ms, seg.src_end_ms});
  return analysis_ranges::median_level(peaks->levels, peaks->hop_ms, ranges);
}

std::pair<std::uint32_t, std::uint32_t> output_frame(std::string_view ratio, std::uint32_t source_width,
                                                     std::uint32_t source_height,
                                                     const std::optional<master::MasterSource>& master) {
  auto [width, height] =
      master ? master::fit_within_1920(master->width, master->height) : std::pair{source_width, source_height};
  return render_stage::parse_aspect_ratio(ratio, width, height);
}

RenderJob resolve_render_job(const domain::plan::RenderPlan& plan, const RenderSource& source, const PlanMedia& media) {
  RenderJob job;
  job.source_path = files::text(source.path);
  job.source_offset_s = source.offset_s;
  job.picture_end_s = source.picture_end_s;
  job.source_width = source.width;
  job.source_height = source.height;
  job.frame_rate = source.frame_rate;
  job.master = source.master;
  job.encoder = source.encoder;
  job.encoder_threads = source.encoder_threads;
  job.encoder_slots = source.encoder_slots;
  // Must come before the watermarks below, which are laid out from the output width.
  std::tie(job.output_width, job.output_height) = output_frame(plan.ratio, source.width, source.height, source.master);
  // Must come before `add_sounds`, which derives the song gains from it.
  job.voice_level = plan_voice_level(plan, media.peaks);
  add_broll(job, plan, media);
  add_sounds(job, plan, media);
  add_fonts(job, plan, media);
  // A mark for which no overlay comes back is left out; the others keep the plan's order.
  for (const auto& mark : plan.watermarks)
    if (auto overlay = plan_watermark_overlay(job.output_width, mark)) job.watermarks.push_back(std::move(*overlay));
  return job;
}

}  // namespace pipeline::render
