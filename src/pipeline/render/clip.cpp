#include "pipeline/render/clip.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "clients/ffmpeg_run.hpp"
#include "config/artifacts.hpp"
#include "config/cancel.hpp"
#include "config/operation.hpp"
#include "error/try.hpp"
#include "pipeline/captions/emit/captions.hpp"
#include "pipeline/captions/glyphs.hpp"
#include "pipeline/captions/texts.hpp"
#include "pipeline/files.hpp"
#include "pipeline/music.hpp"
#include "pipeline/render/group_pipes.hpp"
#include "pipeline/render/volume.hpp"

namespace pipeline::render {

namespace {

namespace ff = clients::ffmpeg;

std::vector<EnvelopePoint> seconds(const std::vector<domain::plan::VolumePoint>& points, double minus_s = 0) {
  std::vector<EnvelopePoint> out;
  for (const auto& p : points) out.emplace_back(static_cast<double>(p.t_ms) / 1000.0 - minus_s, p.db);
  return out;
}

// Writes the scripts and appends their subtitle filters.
error::Result<std::vector<std::string>> write_subtitles(const RenderJob& job, const domain::plan::RenderPlan& plan,
                                                        const fs::path& work_dir) {
  std::vector<std::string> filters;
  if (plan.caption && job.caption_font) {
    if (auto doc = captions::write_captions_ass(*plan.caption, *job.caption_font, job.output_width, job.output_height)) {
      auto path = work_dir / "caption.ass";
      BROLVEK_TRY_VOID(config::artifacts::write_bytes(path, *doc));
      filters.push_back(ff::ass_filter(files::text(path), files::text(job.caption_font->dir)));
    }
  }
  auto texts = captions::write_texts_ass(collect_text_fonts(plan.texts, job.text_fonts), job.output_width,
                                         job.output_height);
  for (std::size_t n = 0; n < texts.size(); ++n) {
    auto path = work_dir / fmt::format("texts-{}.ass", n);
    BROLVEK_TRY_VOID(config::artifacts::write_bytes(path, texts[n].document));
    filters.push_back(ff::ass_filter(files::text(path), files::text(texts[n].fonts_dir)));
  }
  return filters;
}

std::optional<std::string> post_chain(const domain::plan::RenderPlan& plan, const std::vector<std::string>& subtitles) {
  std::vector<std::string> parts;
  if (auto colour = color_fx_filter(color_spans(plan.color_fx))) parts.push_back(std::move(*colour));
  parts.insert(parts.end(), subtitles.begin(), subtitles.end());
  if (parts.empty()) return std::nullopt;
  std::string chain;
  for (const auto& p : parts) chain += (chain.empty() ? "" : ",") + p;
  return chain;
}

ff::AudioMix audio_mix(const RenderJob& job, const domain::plan::RenderPlan& plan, std::optional<std::uint64_t> censor_input,
                       const std::map<std::string, std::pair<std::uint64_t, double>>& music_inputs,
                       const std::vector<BrollAudio>& broll_audio) {
  ff::AudioMix mix;
  if (!plan.voice_volume.empty()) mix.voice_filter = volume_filter(0.0, seconds(plan.voice_volume));
  if (plan.censor) {
    for (const auto& span : plan.censor->spans) {
      if (span.tl_start_ms >= span.tl_end_ms) continue;
      mix.muted.emplace_back(static_cast<double>(span.tl_start_ms) / 1000.0, static_cast<double>(span.tl_end_ms) / 1000.0);
      if (censor_input)
        mix.effects.push_back({*censor_input, span.tl_start_ms,
                               static_cast<double>(span.tl_end_ms - span.tl_start_ms) / 1000.0});
    }
  }
  for (const auto& m : plan.music) {
    auto it = music_inputs.find(m.asset_id);
    if (it == music_inputs.end() || m.tl_start_ms >= m.tl_end_ms) continue;
    mix.music.push_back({volume_filter(it->second.second, seconds(m.volume)), it->second.first,
                         static_cast<double>(std::max<std::int64_t>(m.song_offset_ms, 0)) / 1000.0,
                         static_cast<double>(m.tl_end_ms - m.tl_start_ms) / 1000.0, m.tl_start_ms});
  }
  for (const auto& b : broll_audio) {
    std::optional<double> level;
    if (auto it = job.broll_levels.find(b.asset_id); it != job.broll_levels.end()) level = it->second;
    double gain = music::gain_db(job.voice_level, level, music::bed_db());
    mix.broll.push_back({volume_filter(gain, seconds(b.volume, b.offset_s)), b.input, b.offset_s, b.duration_s, b.at_ms});
  }
  return mix;
}

// Refuses a render whose captions or texts hold a character that no font can
// draw, naming the characters, rather than drawing boxes in their place.
error::Result<void> check_drawable(const RenderJob& job, const domain::plan::RenderPlan& plan) {
  const bool has_caption = plan.caption && job.caption_font;
  if (!has_caption && (plan.texts.empty() || job.text_fonts.empty())) return {};
  auto installed = platform::font_fallback::Coverage::installed();
  auto missing = captions::undrawable_characters(plan.caption, job.caption_font, plan.texts, job.text_fonts, *installed);
  if (missing.empty()) return {};
  return error::fail(captions::undrawable_error(missing));
}

// Runs `encode` in one of the pool's encoder slots, waiting for one to come free.
error::Result<void> encode_in_slot(std::counting_semaphore<>* slots, const std::function<error::Result<void>()>& encode) {
  if (!slots) return encode();
  struct Held {
    std::counting_semaphore<>* slots;
    ~Held() { slots->release(); }
  };
  slots->acquire();
  const Held held{slots};
  return encode();
}

error::Result<void> run_once(const PreparedRender& prepared, const ProgressFn& progress) {
  return clients::ffmpeg_run::run_render(prepared.graph, prepared.duration_s, progress);
}

// A line of ffmpeg's concat list: the path quoted, its quotes escaped.
std::string concat_line(const fs::path& path) {
  std::string quoted = "file '";
  for (char c : path.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'\n";
}

double length_s(const std::vector<ff::GraphSegment>& segments) {
  double total = 0;
  for (const auto& s : segments) total += std::max(s.end_s - s.start_s, 0.0);
  return total;
}

// One group's run: its segments' picture and sound alone, into its pipe.
ff::RenderGraphInput group_input(const PreparedRender& prepared, std::pair<std::size_t, std::size_t> range,
                                 const fs::path& pipe, const fs::path& work_dir, std::size_t g) {
  const auto& whole = prepared.graph;
  ff::RenderGraphInput group;
  group.source = whole.source;
  group.source_offset_s = whole.source_offset_s;
  group.picture_end_s = whole.picture_end_s;
  group.master = whole.master;
  group.segments_only = true;
  group.frame_rate = whole.frame_rate;
  group.segments.assign(whole.segments.begin() + static_cast<std::ptrdiff_t>(range.first),
                        whole.segments.begin() + static_cast<std::ptrdiff_t>(range.second));
  // The b-roll inputs keep their numbers; the sounds after them are not needed.
  group.extra_inputs.assign(whole.extra_inputs.begin(),
                            whole.extra_inputs.begin() + static_cast<std::ptrdiff_t>(prepared.broll_inputs));
  group.output = files::text(pipe);
  group.graph_script = files::text(work_dir / fmt::format("segments-{}.txt", g));
  return group;
}

// Runs the groups in turn, each into its pipe, while the encode reads them.
// A group's failure is the render's unless the encode had ended first: the
// group then only lost its reader, and the encode's own outcome tells why.
error::Result<void> run_groups(const PreparedRender& prepared,
                               const std::vector<std::pair<std::size_t, std::size_t>>& groups, const fs::path& work_dir,
                               GroupPipes& pipes) {
  for (std::size_t g = 0; g < groups.size(); ++g) {
    auto held = pipes.hold(g);
    if (!held) {
      pipes.end_unwritten(g);
      return error::fail(held.error());
    }
    if (!*held) return {};
    const auto group = group_input(prepared, groups[g], pipes.paths()[g], work_dir, g);
    auto ran = clients::ffmpeg_run::run_render(group, length_s(group.segments), nullptr);
    const bool reader_gone = pipes.has_encode_ended();
    pipes.release_when_read();
    if (!ran) {
      if (reader_gone) return {};
      pipes.end_unwritten(g);
      return ran;
    }
  }
  return {};
}

}  // namespace

error::Result<void> render_in_groups(const PreparedRender& prepared,
                                     const std::vector<std::pair<std::size_t, std::size_t>>& groups,
                                     const fs::path& work_dir, const ProgressFn& progress) {
  BROLVEK_TRY(pipes, GroupPipes::make(work_dir, groups.size()));
  std::string list;
  for (const auto& path : (*pipes)->paths()) list += concat_line(path);
  const auto list_path = work_dir / "segments.txt";
  BROLVEK_TRY_VOID(config::artifacts::write_bytes(list_path, list));
  auto clip = prepared.graph;
  clip.master.reset();
  clip.joined_segments = files::text(list_path);

  error::Result<void> encoded;
  std::thread encode;
  try {
    encode = std::thread([&, outside = config::operation::is_outside_operation()] {
      const config::operation::OutsideOperation mark(outside);
      encoded = clients::ffmpeg_run::run_render(clip, prepared.duration_s, progress);
      (*pipes)->encode_ended();
      (*pipes)->refuse_writers_until_groups_end();
    });
  } catch (const std::system_error& e) {
    return error::fail(error::internal(std::string("cannot start the clip's encode: ") + e.what()));
  }
  auto grouped = run_groups(prepared, groups, work_dir, **pipes);
  (*pipes)->groups_ended();
  encode.join();
  if (!grouped) return grouped;
  return encoded;
}

std::vector<std::pair<std::size_t, std::size_t>> segment_groups(const std::vector<std::size_t>& piece_layers,
                                                                std::size_t budget) {
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  std::size_t first = 0, held = 0;
  for (std::size_t i = 0; i < piece_layers.size(); ++i) {
    if (i > first && held + piece_layers[i] > budget) {
      groups.emplace_back(first, i);
      first = i;
      held = 0;
    }
    held += piece_layers[i];
  }
  if (first < piece_layers.size()) groups.emplace_back(first, piece_layers.size());
  return groups;
}

media_check::Length planned_length(const domain::plan::RenderPlan& plan, double frame_rate) {
  return media_check::render_length(static_cast<double>(domain::plan::clip_length_ms(plan.segments)) / 1000.0, frame_rate);
}

// Half a millisecond: a frame stamped a little after the millisecond a piece
// starts at (a cut's time is kept in whole milliseconds) still counts as on
// screen then.
constexpr double kFrameSlackS = 0.0005;

std::vector<ClockedPiece> clip_clock_pieces(const std::vector<LayerPiece>& pieces, double frame_rate) {
  if (!(frame_rate > 0) || pieces.empty()) return {};
  // The frame whose start is nearest to a time of the clip, in milliseconds.
  const auto frame_at = [&](std::int64_t clip_ms) {
    return static_cast<std::uint64_t>(std::floor(static_cast<double>(clip_ms) * frame_rate / 1000.0 + 0.5));
  };
  std::vector<ClockedPiece> clocked;
  std::int64_t clip_ms = 0;
  std::uint64_t before = 0;
  for (const auto& piece : pieces) {
    // The source moment the piece's first frame of the clip shows (up to half
    // a frame off its start), never before the start itself: a piece that
    // begins at a camera cut would otherwise open on the last frame of the
    // shot before.
    const double moment_s = piece.start_s + static_cast<double>(before) / frame_rate - static_cast<double>(clip_ms) / 1000.0;
    const double shown_s = std::max(moment_s, piece.start_s);
    clip_ms += std::max<std::int64_t>(std::llround(piece.end_s * 1000.0) - std::llround(piece.start_s * 1000.0), 0);
    const auto after = frame_at(clip_ms);
    // The frame on screen then is the one that starts within a frame's length
    // before it; the source's frames need not lie on whole multiples of the
    // rate (a picture that starts after its sound has them off by its delay).
    clocked.push_back({after - before, shown_s - 1.0 / frame_rate + kFrameSlackS});
    before = after;
  }
  // A clip of less than half a frame still shows one.
  if (before == 0) clocked.back().frames = 1;
  return clocked;
}

std::vector<std::pair<domain::plan::PlanText, SubtitleFont>> collect_text_fonts(const std::vector<domain::plan::PlanText>& texts,
                                                                        const std::vector<SubtitleFont>& fonts) {
  std::vector<std::pair<domain::plan::PlanText, SubtitleFont>> pairs;
  for (std::size_t i = 0; i < texts.size() && i < fonts.size(); ++i) pairs.emplace_back(texts[i], fonts[i]);
  return pairs;
}

std::vector<InputSpec> input_specs(const std::vector<BrollInput>& inputs, double frame_rate) {
  std::vector<InputSpec> specs;
  for (const auto& in : inputs) {
    if (in.still) specs.push_back({ff::ExtraInputKind::Still, frame_rate, in.path});
    else specs.push_back({ff::ExtraInputKind::Looped, 0, in.path});
  }
  return specs;
}

std::uint32_t video_kbps(bool has_master, std::uint32_t width, std::uint32_t height) {
  std::uint64_t base = has_master ? 8000 : 2500;
  std::uint64_t scaled = base * width * height / 2073600;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max(base, scaled), 4294967295u));
}

error::Result<PreparedRender> prepare_render(const RenderJob& job, const domain::plan::RenderPlan& plan,
                                             const fs::path& part_path, const fs::path& work_dir) {
  BROLVEK_TRY(subtitles, write_subtitles(job, plan, work_dir));
  // The subtitle renderer's fallback order for characters a style's font lacks.
  std::optional<std::string> fontconfig_file;
  if (!subtitles->empty()) {
    auto path = work_dir / "fonts.conf";
    BROLVEK_TRY_VOID(config::artifacts::write_bytes(path, captions::fallback_config_text()));
    fontconfig_file = files::text(path);
  }

  BrollInputMap broll_map;
  std::vector<BrollInput> broll_list;
  for (const auto& seg : plan.segments) {
    for (const auto& window : seg.windows) {
      if (!window.broll || broll_map.contains(window.broll->asset_id)) continue;
      auto it = job.broll_inputs.find(window.broll->asset_id);
      if (it == job.broll_inputs.end()) continue;
      broll_list.push_back(it->second);
      broll_map[window.broll->asset_id] = broll_list.size();
    }
  }
  auto specs = input_specs(broll_list, job.frame_rate);
  std::optional<std::uint64_t> censor_input;
  if (job.censor_sound) {
    specs.push_back({ff::ExtraInputKind::Plain, 0, *job.censor_sound});
    censor_input = specs.size();
  }
  std::map<std::string, std::pair<std::uint64_t, double>> music_inputs;
  // Songs loop, as the editor plays them: a bed longer than its song, or a
  // piece that starts past the song's end, goes on with the song from its top.
  for (const auto& m : job.music) {
    specs.push_back({ff::ExtraInputKind::Looped, 0, m.path});
    music_inputs[m.asset_id] = {specs.size(), m.gain_db};
  }

  auto [source_w, source_h] = job.master ? std::pair{job.master->width, job.master->height}
                                         : std::pair{job.source_width, job.source_height};
  auto layers = graph::segment_layers(plan, source_w, source_h, job.output_width, job.output_height, job.frame_rate,
                                      broll_map, broll_list);

  PreparedRender prepared;
  prepared.duration_s = layers.duration_s;
  auto& g = prepared.graph;
  g.source = job.source_path;
  g.source_offset_s = job.source_offset_s;
  g.picture_end_s = job.picture_end_s;
  if (job.master)
    g.master = ff::MasterVideo{files::text(job.master->path), job.master->seek_offset, job.master->seek_offset,
                               job.master->frame_rate};
  g.output = files::text(part_path);
  g.graph_script = files::text(work_dir / "graph.txt");
  g.encoder = job.encoder;
  g.encoder_threads = job.encoder_threads;
  g.frame_rate = job.frame_rate;
  const auto clocked = clip_clock_pieces(layers.pieces, job.frame_rate);
  for (std::size_t i = 0; i < layers.pieces.size(); ++i) {
    auto& piece = layers.pieces[i];
    std::optional<std::uint64_t> count;
    std::optional<double> first_frame_s;
    if (!clocked.empty()) {
      // Under half a frame on the clip's clock: no picture of the clip falls in it.
      if (clocked[i].frames == 0) continue;
      count = clocked[i].frames;
      first_frame_s = clocked[i].first_frame_s;
    }
    g.segments.push_back({piece.start_s, piece.end_s, std::move(piece.filter), count, first_frame_s});
    prepared.piece_layers.push_back(piece.layers);
  }
  prepared.broll_inputs = broll_list.size();
  g.gop = 60;
  g.video_kbps = video_kbps(job.master.has_value(), job.output_width, job.output_height);
  g.video_filter = post_chain(plan, *subtitles);
  g.fontconfig_file = std::move(fontconfig_file);
  for (const auto& w : job.watermarks) g.overlays.push_back({w.image_path, w.scale_filter, w.overlay_options});
  g.extra_inputs = std::move(specs);
  g.audio = audio_mix(job, plan, censor_input, music_inputs, layers.broll_audio);
  return prepared;
}

error::Result<void> render_clip(const RenderJob& job, const domain::plan::RenderPlan& plan, const fs::path& final_path,
                                const fs::path& part_path, const fs::path& work_dir, const ProgressFn& progress) {
  BROLVEK_TRY_VOID(check_drawable(job, plan));
  BROLVEK_TRY_VOID(files::create_dirs(work_dir));
  BROLVEK_TRY(prepared, prepare_render(job, plan, part_path, work_dir));
  const auto groups = segment_groups(prepared->piece_layers);
  const auto run = [&] {
    return encode_in_slot(job.encoder_slots, [&] {
      return groups.size() > 1 ? render_in_groups(*prepared, groups, work_dir, progress) : run_once(*prepared, progress);
    });
  };
  auto ran = run();
  if (!ran && prepared->graph.encoder != ff::EncoderBackend::Software && !config::cancel::is_shutting_down() &&
      !config::cancel::is_cancelled()) {
    files::remove_quietly(part_path);
    prepared->graph.encoder = ff::EncoderBackend::Software;
    ran = run();
  }
  if (!ran) return error::fail(ran.error());
  // ffmpeg can exit 0 when only its index failed to reach the disk.
  BROLVEK_TRY_VOID(media_check::check_render(part_path, planned_length(plan, job.frame_rate)));
  // The rename replaces an earlier render in one step, only now that this one is whole.
  auto renamed = files::rename_over(part_path, final_path);
  // ffmpeg's last progress line can come before its last frames: a finished clip is whole.
  if (renamed && progress) progress(1.0);
  return renamed;
}

}  // namespace pipeline::render
