#pragma once
// The argument list and filter graph of one clip render: cut the
// kept ranges, join them, filter and overlay the picture, build the voice and
// mix effects, music and B-roll sound under it. Pure text building.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clients/ffmpeg_args.hpp"

namespace clients::ffmpeg {

// One kept source range in play order; `fragment` is spliced into the
// segment's video chain right after its time shift. With `frames` (and the
// render's frame rate) the segment gives exactly that many pictures from
// `start_s`, and as much sound: cut at `end_s`, each segment would end on
// whole frames of its own and the clip would grow by the rounding of every
// one of them.
struct GraphSegment {
  double start_s = 0;
  double end_s = 0;
  std::optional<std::string> fragment;
  std::optional<std::uint64_t> frames;
  // With `frames`: the segment shows the frames from the first one that
  // starts at this source time or later (about a frame before start_s, or
  // later when the clip's clock says so).
  std::optional<double> first_frame_s;
};

// A separate file that supplies the picture instead of the source.
struct MasterVideo {
  std::string path;
  double pts_offset_s = 0;   // subtracted from its timestamps
  double seek_offset_s = 0;  // added to a source time to seek in it
  std::optional<std::string> fps;
};

struct OverlayLayer {
  std::string path;
  std::string filter;   // applied to the loaded image
  std::string overlay;  // the overlay filter's options
};

enum class ExtraInputKind { Looped, Still, Plain };

struct ExtraInput {
  ExtraInputKind kind = ExtraInputKind::Plain;
  double framerate = 0;  // Still only
  std::string path;
};

struct EffectTrack {
  std::uint64_t input = 0;
  std::int64_t delay_ms = 0;
  double duration_s = 0;
};

struct MixTrack {
  std::string filter;
  std::uint64_t input = 0;
  double start_s = 0;
  double duration_s = 0;
  std::int64_t delay_ms = 0;
};

struct AudioMix {
  std::vector<std::pair<double, double>> muted;  // clip-timeline seconds
  std::vector<EffectTrack> effects;
  std::vector<MixTrack> music;
  std::vector<MixTrack> broll;
  std::optional<std::string> voice_filter;
};

struct RenderGraphInput {
  std::string source;
  // Where the clip's timeline begins in `source` (the sound input): 0 for the
  // proxy; the stretch's start in the original file when the sound is read
  // from it before the proxy exists.
  double source_offset_s = 0;
  // Where the source's picture ends, when it ends before its sound (a file
  // joined from a short recording and a longer sound track): a segment that
  // runs past it holds the last frame to its end, so the clip's picture, and
  // the captions drawn on it, last as long as its sound.
  std::optional<double> picture_end_s;
  std::optional<MasterVideo> master;
  // A plan of many segments renders its segments in bounded groups first, so
  // that no one ffmpeg run holds the filters of every segment at once:
  // `segments_only` cuts and joins the segments' picture and sound alone (no
  // effects, overlays, subtitles or mix) into an intermediate file;
  // `joined_segments` names the concat list of those files, whose picture and
  // sound then stand in for the segments' own chains. Each group joins its
  // picture and sound segment by segment as one run would, so they stay in
  // step however many groups there are.
  bool segments_only = false;
  std::optional<std::string> joined_segments;
  std::string output;
  // The file ffmpeg reads the graph from (see clients::ffmpeg_run::run_render):
  // one argument holds at most 128 KiB, which a clip of hundreds of segments
  // and camera keys outgrows.
  std::string graph_script;
  EncoderBackend encoder = EncoderBackend::Software;
  // Threads of a software encoder; 0 leaves the choice to ffmpeg (one and a
  // half per core, each holding frames: renders side by side then hold
  // several times the memory for no more speed).
  std::uint32_t encoder_threads = 0;
  std::vector<GraphSegment> segments;
  // The output's frame rate, which segments with `frames` are counted in.
  double frame_rate = 0;
  std::uint32_t gop = 60;
  std::uint32_t video_kbps = 2500;
  std::optional<std::string> video_filter;
  // The fontconfig file the subtitle filters find their fallback fonts by.
  std::optional<std::string> fontconfig_file;
  std::vector<OverlayLayer> overlays;
  std::vector<ExtraInput> extra_inputs;
  AudioMix audio;
};

// The argument list; it reads the graph from `in.graph_script`.
Args render_filter_graph(const RenderGraphInput& in);
// The graph text of the same render, for `in.graph_script`.
std::string render_graph_text(const RenderGraphInput& in);

// The pad of one use of input `input`'s audio: a copy label when the input is
// used by two or more tracks (advancing its next copy number), else "[k:a]".
std::string audio_mix_inputs(const std::map<std::uint64_t, std::uint32_t>& use_count,
                             std::map<std::uint64_t, std::uint32_t>& next_copy, std::uint64_t input);

// Quotes a file path for a filter option. ffmpeg unescapes filter text twice
// (the graph, then the filter's options), so ":" , "\" and "'" are escaped to
// survive both and the path opens exactly as given.
std::string escape_filter_value(std::string_view value);
// The same for a Windows path: backslashes become forward slashes first.
std::string escape_filter_value_windows(std::string_view value);
// "ass=filename=...:fontsdir=..." with both values escaped.
std::string ass_filter(std::string_view path, std::string_view fonts_dir);

}  // namespace clients::ffmpeg
