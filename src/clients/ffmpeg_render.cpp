#include "clients/ffmpeg_render.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace clients::ffmpeg {

namespace {

std::string secs6(double secs) { return fmt::format("{:.6f}", secs); }

// Where a segment's picture begins: a millisecond before the earliest time its
// first frame may start, so that the seek keeps it, or its start.
double picture_start(const GraphSegment& s) {
  return s.first_frame_s ? std::min(s.start_s, *s.first_frame_s - 0.001) : s.start_s;
}

// The input is sought once, so it must be sought to the earliest kept range:
// segments play in any order and each trims from the source's own timeline.
double earliest_start(const std::vector<GraphSegment>& segments) {
  if (segments.empty()) return 0.0;
  double earliest = picture_start(segments.front());
  for (const auto& s : segments) earliest = std::min(earliest, picture_start(s));
  return std::max(earliest, 0.0);
}

// The input after the source and the extra inputs: the master, or the joined segments.
std::uint64_t last_input(const RenderGraphInput& in) { return in.extra_inputs.size() + 1; }

// For a segment that runs past the end of the source's picture: its last
// frame repeated until the segment's length, cut there by time, since the
// frames of such a file can leave a gap that a count alone runs past.
std::string last_frame_held(const RenderGraphInput& in, const GraphSegment& seg, double length_s) {
  if (!in.picture_end_s || !(seg.end_s > *in.picture_end_s)) return {};
  return fmt::format(",tpad=stop_mode=clone:stop_duration={0},trim=end={0}", secs6(length_s));
}

// The segments cut and joined into [vc] and [xa_c].
std::string segment_chains(const RenderGraphInput& in) {
  if (in.joined_segments) {
    return fmt::format("[{0}:v]setpts=PTS-STARTPTS[vc];[{0}:a]asetpts=PTS-STARTPTS[xa_c];", last_input(in));
  }
  std::string picture_pad = "[0:v]";
  std::string prefix;
  if (in.master) {
    picture_pad = fmt::format("[{}:v]", last_input(in));
    prefix = fmt::format("setpts=PTS-{}/TB,", secs6(in.master->pts_offset_s));
    if (in.master->fps) prefix += fmt::format("fps={},", *in.master->fps);
  }
  const std::string sound_prefix =
      in.source_offset_s > 0 ? fmt::format("asetpts=PTS-{}/TB,", secs6(in.source_offset_s)) : std::string();
  std::string graph;
  for (std::size_t i = 0; i < in.segments.size(); ++i) {
    const auto& seg = in.segments[i];
    const auto s = secs3(seg.start_s);
    std::string picture_cut, sound_end;
    if (seg.frames && in.frame_rate > 0) {
      // Half a frame more than wanted passes the first cut, whatever the
      // source's frames' phase against the start, and the second keeps the
      // count; the sound lasts exactly as long, so the join, which gives each
      // segment the longer of its picture and its sound, adds nothing.
      const double frames = static_cast<double>(*seg.frames);
      // From the first frame that starts at or after the given time on.
      // Times stay the source's, so the camera keys hold.
      const double from = seg.first_frame_s ? *seg.first_frame_s : seg.start_s;
      const auto hold = last_frame_held(in, seg, frames / in.frame_rate);
      picture_cut = fmt::format("trim=start={}:end={},setpts=PTS-{}/TB{},trim=end_frame={}", secs6(from),
                                secs6(from + (frames + 1) / in.frame_rate), s, hold, *seg.frames);
      sound_end = secs6(seg.start_s + frames / in.frame_rate);
    } else {
      sound_end = secs3(seg.end_s);
      picture_cut = fmt::format("trim=start={}:end={},setpts=PTS-{}/TB{}", s, sound_end, s,
                                last_frame_held(in, seg, seg.end_s - seg.start_s));
    }
    graph += picture_pad + prefix + picture_cut;
    if (seg.fragment) graph += "," + *seg.fragment;
    graph += fmt::format(",setpts=PTS-STARTPTS[v{}];[0:a]{}atrim=start={}:end={},asetpts=PTS-STARTPTS[a{}];", i,
                         sound_prefix, s, sound_end, i);
  }
  for (std::size_t i = 0; i < in.segments.size(); ++i) graph += fmt::format("[v{}][a{}]", i, i);
  graph += fmt::format("concat=n={}:v=1:a=1[vc][xa_c]", in.segments.size());
  return in.segments_only ? graph : graph + ";";
}

std::string picture_chain(const RenderGraphInput& in) {
  std::string first = in.overlays.empty() ? "v" : "vw0";
  std::string graph = fmt::format("[vc]{}[{}]", in.video_filter.value_or("null"), first);
  for (std::size_t i = 0; i < in.overlays.size(); ++i) {
    const auto& layer = in.overlays[i];
    std::string out = i + 1 == in.overlays.size() ? "v" : fmt::format("vw{}", i + 1);
    // Read as one file: a name holding "%d" is not an image sequence.
    graph += fmt::format(";movie=filename={}:format_opts=pattern_type=none,{}[wm{}];[vw{}][wm{}]overlay={}[{}]",
                         escape_filter_value(layer.path), layer.filter, i, i, i, layer.overlay, out);
  }
  return graph;
}

// A filter's enable is judged once per frame, at the frame's start: decoded
// audio frames of a thousand samples or more would let a muted span begin or
// end tens of milliseconds late. Muting works on frames of 64 samples (about
// a millisecond), and the usual frame size comes back after it.
constexpr int kMuteFrameSamples = 64;
constexpr int kMixFrameSamples = 1024;

std::string voice_chain(const AudioMix& audio) {
  std::vector<std::string> parts;
  if (!audio.muted.empty()) parts.push_back(fmt::format("asetnsamples=n={}:p=0", kMuteFrameSamples));
  for (const auto& [start, end] : audio.muted) {
    parts.push_back(fmt::format("volume=0:enable='between(t,{},{})'", secs3(start), secs3(end)));
  }
  if (!audio.muted.empty()) parts.push_back(fmt::format("asetnsamples=n={}:p=0", kMixFrameSamples));
  if (audio.voice_filter) parts.push_back(*audio.voice_filter);
  std::string chain;
  for (const auto& p : parts) chain += (chain.empty() ? "" : ",") + p;
  return fmt::format(";[xa_c]{}[xa_v]", chain.empty() ? "anull" : chain);
}

bool mixes_tracks(const AudioMix& audio) {
  return !audio.effects.empty() || !audio.music.empty() || !audio.broll.empty();
}

// Every sound of a mix is brought to stereo at its own level first: a mono
// sound (front centre) plays on both sides, a stereo one stays as it is.
// Left to itself the mix settles on the narrowest layout among its inputs, so
// one mono song made a stereo clip mono, its sound folded down 3 dB louder.
constexpr std::string_view kMixLayout = "pan=stereo|FL=FL+FC|FR=FR+FC";

// Input copies, track chains and the final mix; returns whether anything mixes.
bool mix_chains(const AudioMix& audio, std::string& graph) {
  std::map<std::uint64_t, std::uint32_t> use_count, next_copy;
  for (const auto& t : audio.effects) ++use_count[t.input];
  for (const auto& t : audio.music) ++use_count[t.input];
  for (const auto& t : audio.broll) ++use_count[t.input];
  for (const auto& [input, count] : use_count) {
    if (count < 2) continue;
    graph += fmt::format(";[{}:a]asplit={}", input, count);
    for (std::uint32_t c = 0; c < count; ++c) graph += fmt::format("[xa_i{}_{}]", input, c);
  }
  std::string labels;
  std::size_t label_count = 0;
  auto delay = [](std::int64_t ms) { return ms > 0 ? ms : 0; };
  for (std::size_t i = 0; i < audio.effects.size(); ++i) {
    const auto& t = audio.effects[i];
    graph += fmt::format(";{}atrim=duration={},asetpts=PTS-STARTPTS,adelay={}:all=1[xa_s{}]",
                         audio_mix_inputs(use_count, next_copy, t.input), secs3(t.duration_s), delay(t.delay_ms), i);
    labels += fmt::format("[xa_s{}]", i);
    ++label_count;
  }
  auto tracks = [&](const std::vector<MixTrack>& list, char tag) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& t = list[i];
      graph += fmt::format(";{}atrim=start={}:end={},asetpts=PTS-STARTPTS,{},adelay={}:all=1[xa_{}{}]",
                           audio_mix_inputs(use_count, next_copy, t.input), secs3(t.start_s),
                           secs3(t.start_s + t.duration_s), t.filter, delay(t.delay_ms), tag, i);
      labels += fmt::format("[xa_{}{}]", tag, i);
      ++label_count;
    }
  };
  tracks(audio.music, 'm');
  tracks(audio.broll, 'b');
  if (label_count == 0) return false;
  std::string widened;
  const std::string all = "[xa_v]" + labels;
  for (std::size_t at = 0; (at = all.find('[', at)) != std::string::npos;) {
    const auto end = all.find(']', at);
    const auto name = all.substr(at + 1, end - at - 1);
    graph += fmt::format(";[{}]{}[{}_w]", name, kMixLayout, name);
    widened += fmt::format("[{}_w]", name);
    at = end;
  }
  graph += fmt::format(";{}amix=inputs={}:duration=first:dropout_transition=0:normalize=0[aout]", widened,
                       label_count + 1);
  return true;
}

std::string escape_quoted(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    switch (c) {
      // Inside the quotes the graph parser keeps a backslash as it is, so one
      // backslash here reaches the option parser as its escape character.
      case '\\': out += "\\\\"; break;
      case ':': out += "\\:"; break;
      // Close the quote, give the graph parser an escaped quote preceded by
      // an escape for the option parser, reopen the quote.
      case '\'': out += "\\'\\''"; break;
      default: out += c;
    }
  }
  out += "'";
  return out;
}

std::string build_graph(const RenderGraphInput& in, bool& mixed) {
  mixed = false;
  if (in.segments_only) return segment_chains(in);
  std::string graph = segment_chains(in) + picture_chain(in) + voice_chain(in.audio);
  mixed = mix_chains(in.audio, graph);
  return graph;
}

}  // namespace

std::string render_graph_text(const RenderGraphInput& in) {
  bool mixed = false;
  return build_graph(in, mixed);
}

namespace {

// The segments of one group of a grouped render, kept exactly (the picture
// and the sound uncompressed as the graph gives them, the times of both as
// they come), so that the clip's own encode is the only lossy one and the
// clip is what one run over the whole plan would make. The output is a pipe
// the clip's encode reads as it goes, so nothing of it reaches the disk and a
// compressed picture would only cost time: a lossless 1080x1920 picture took
// about 100 ms to encode and decode again, a raw one moves in a millisecond.
// NUT is written without seeking back and keeps exact times.
Args segments_only_output(const RenderGraphInput& in) {
  return {"-map", "[vc]", "-map", "[xa_c]", "-c:v", "rawvideo", "-pix_fmt", "yuv420p", "-fps_mode", "passthrough",
          "-c:a", "pcm_s16le", "-f", "nut", "-progress", "pipe:1", "-nostats", "-y", path_arg(in.output)};
}

}  // namespace

Args render_filter_graph(const RenderGraphInput& in) {
  Args args{"-hide_banner", "-nostdin"};
  // The picture comes from the master or the joined segments when there is one.
  const bool other_picture = in.master || in.joined_segments;
  auto accel = hwaccel_args(in.segments_only ? EncoderBackend::Software : in.encoder, false);
  double first_start = earliest_start(in.segments);
  if (!other_picture) args.insert(args.end(), accel.begin(), accel.end());
  args.insert(args.end(), {"-ss", secs3(first_start + in.source_offset_s), "-copyts"});
  if (other_picture) args.emplace_back("-vn");
  args.insert(args.end(), {"-i", path_arg(in.source)});
  for (const auto& extra : in.extra_inputs) {
    if (extra.kind == ExtraInputKind::Looped) args.insert(args.end(), {"-stream_loop", "-1"});
    if (extra.kind == ExtraInputKind::Still) args.insert(args.end(), {"-loop", "1", "-framerate", secs3(extra.framerate)});
    args.insert(args.end(), {"-i", path_arg(extra.path)});
  }
  if (in.master) {
    args.insert(args.end(), accel.begin(), accel.end());
    double seek = std::max(in.master->seek_offset_s + first_start - 2.0, 0.0);
    args.insert(args.end(), {"-ss", secs3(seek), "-i", path_arg(in.master->path)});
  }
  if (in.joined_segments) args.insert(args.end(), {"-f", "concat", "-safe", "0", "-i", path_arg(*in.joined_segments)});
  if (in.segments_only) {
    // A group's graph is many small chains, each over a frame or a few:
    // threads within its filters only hand slices back and forth, which took
    // twice the time on a busy machine and more memory.
    args.insert(args.end(), {"-filter_complex_threads", "1", "-filter_complex_script", in.graph_script});
    auto output = segments_only_output(in);
    args.insert(args.end(), output.begin(), output.end());
    return args;
  }
  args.insert(args.end(), {"-filter_complex_script", in.graph_script, "-map", "[v]", "-map",
                           mixes_tracks(in.audio) ? "[aout]" : "[xa_v]"});
  args.insert(args.end(), {"-c:v", std::string(encoder_name(in.encoder))});
  if (in.encoder == EncoderBackend::Software && in.encoder_threads > 0)
    args.insert(args.end(), {"-threads:v", std::to_string(in.encoder_threads)});
  auto speed = encoder_speed_args(in.encoder);
  args.insert(args.end(), speed.begin(), speed.end());
  args.insert(args.end(), {"-pix_fmt", std::string(pixel_format(in.encoder)), "-g", std::to_string(in.gop), "-b:v",
                           fmt::format("{}k", in.video_kbps), "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart",
                           "-progress", "pipe:1", "-nostats", "-y", path_arg(in.output)});
  return args;
}

std::string audio_mix_inputs(const std::map<std::uint64_t, std::uint32_t>& use_count,
                             std::map<std::uint64_t, std::uint32_t>& next_copy, std::uint64_t input) {
  auto it = use_count.find(input);
  if (it == use_count.end() || it->second < 2) return fmt::format("[{}:a]", input);
  auto copy = next_copy[input]++;
  return fmt::format("[xa_i{}_{}]", input, copy);
}

std::string escape_filter_value(std::string_view value) { return escape_quoted(value); }

std::string escape_filter_value_windows(std::string_view value) {
  std::string slashed(value);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return escape_quoted(slashed);
}

std::string ass_filter(std::string_view path, std::string_view fonts_dir) {
  return fmt::format("ass=filename={}:fontsdir={}", escape_filter_value(path), escape_filter_value(fonts_dir));
}

}  // namespace clients::ffmpeg
