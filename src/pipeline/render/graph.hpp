#pragma once
// The video side of a clip's filter graph. Every kept segment is cut into
// pieces at the edges of its b-roll spans; each piece gets a fragment that
// composes the output frame from the piece's windows: a black canvas of the
// output size carrying the piece's timing, every window's crop chain overlaid
// at its place, circular facecams last. The b-roll sound each piece must play
// and the clip's output duration come out beside the pieces.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "domain/plan.hpp"
#include "pipeline/render/view.hpp"

namespace pipeline::render {

// One extra ffmpeg input showing b-roll.
struct BrollInput {
  std::string path;
  bool still = false;  // a still image, shown as a looped single frame
  bool has_audio = false;
};

// b-roll asset id -> ffmpeg input number (1 and up; 0 is the main video)
using BrollInputMap = std::map<std::string, std::uint64_t>;

struct LayerPiece {
  std::string filter;
  double start_s = 0;
  double end_s = 0;
  std::size_t layers = 1;  // the canvas and one chain per window
};

struct BrollAudio {
  std::string asset_id;
  std::vector<domain::plan::VolumePoint> volume;
  std::uint64_t input = 0;
  double offset_s = 0;
  double duration_s = 0;
  std::int64_t at_ms = 0;
};

struct SegmentLayers {
  std::vector<LayerPiece> pieces;
  std::vector<BrollAudio> broll_audio;
  double duration_s = 0;
};

// The b-roll span edges strictly inside the segment, ascending, each once.
std::vector<std::int64_t> collect_window_cut_times(const std::vector<domain::plan::PlanWindow>& windows,
                                                   std::int64_t start_ms, std::int64_t end_ms);

namespace graph {

struct WindowBox {
  bool broll = false;
  std::uint64_t input = 0;
  const domain::plan::PlanWindow* window = nullptr;
  std::int64_t x = 0, y = 0;
  std::uint32_t w = 2, h = 2;
};

struct WindowLayer {
  bool broll = false;
  std::uint64_t input = 0;
  std::int64_t offset_ms = 0;
  std::string filter;
  std::int64_t x = 0, y = 0;
  std::uint32_t w = 2, h = 2;  // the picture's size in the frame (a letterboxed picture leaves bars)
  view::CropMotion motion;     // what the picture shows of its source
};

SegmentLayers segment_layers(const domain::plan::RenderPlan& plan, std::uint32_t source_w, std::uint32_t source_h,
                             std::uint32_t out_w, std::uint32_t out_h, double frame_rate,
                             const BrollInputMap& broll_map, const std::vector<BrollInput>& broll_inputs);

// The boxes of a piece's windows in drawing order (facecams last), each
// showing its b-roll when the piece's midpoint lies in the b-roll's span and
// its asset has an input.
std::vector<WindowBox> window_boxes(const std::vector<domain::plan::PlanWindow>& windows, std::int64_t start_ms,
                                    std::int64_t end_ms, std::uint32_t out_w, std::uint32_t out_h,
                                    const BrollInputMap& broll_map);

std::string crop_layers(std::uint64_t piece, std::int64_t start_ms, std::int64_t end_ms,
                        const std::vector<domain::plan::PlanWindow>& windows, double source_w, double source_h,
                        std::uint32_t out_w, std::uint32_t out_h, double frame_rate, const BrollInputMap& broll_map);

std::vector<WindowLayer> window_layers(const std::vector<WindowBox>& boxes, std::int64_t start_ms, double source_w,
                                       double source_h, double frame_rate);

std::string crop_filter(const view::CropMotion& motion, std::uint32_t box_w, std::uint32_t box_h, double source_w,
                        double source_h, double frame_rate);

}  // namespace graph
}  // namespace pipeline::render
