#pragma once
// The crop of one window over one piece of a segment: where the window looks
// into its source (the main video or a b-roll), as a fixed rectangle, a
// rectangle of fixed size whose corner moves (crop expressions over `t`), or
// a zoom over the bounding box of all the rectangles (zoompan expressions
// over `it`). Views and keyframes come from the render plan; the expressions
// ease between keys and are balanced piecewise trees.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "domain/plan.hpp"

namespace pipeline::render::view {

using domain::plan::Ease;
using domain::plan::PlanKey;
using domain::plan::SrcView;
using Keys = std::optional<std::vector<PlanKey>>;

// What one call knows of its window.
struct WindowContext {
  double box_aspect = 1;  // width / height of the window's box (1 for a facecam)
  double source_w = 2;
  double source_h = 2;
  std::int64_t piece_start_ms = 0;
  bool escape_commas = false;  // "\," for an expression unquoted in filter options
};

struct CropRect {
  double x = 0, y = 0, w = 0, h = 0;
};

struct TrackPoint {
  double t_s = 0;
  double value = 0;
  Ease ease = Ease::None;
};

struct Static {
  double x = 0, y = 0, w = 0, h = 0;
};
struct Pan {
  std::string x_expr, y_expr;
  double w = 0, h = 0;
};
struct Zoom {
  std::string z_expr, x_expr, y_expr;
  std::int64_t x0 = 0, y0 = 0;
  std::uint32_t box_w = 2, box_h = 2;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> final_crop;
};
using CropMotion = std::variant<Static, Pan, Zoom>;

// The view at a source time: the fallback without keys, the first or last
// key's view outside them, eased between them.
SrcView view_at(const SrcView& fallback, const Keys& keys, double t_ms);

// Cover: the crop has the box's aspect and fills it. Contain: the crop keeps
// the view's own aspect, to be fitted into the box.
CropMotion cover_crop_motion(const SrcView& fallback, const Keys& keys, const WindowContext& ctx);
CropMotion contain_crop_motion(const SrcView& fallback, const Keys& keys, const WindowContext& ctx);

template <class Value>
std::vector<TrackPoint> key_track_points(const std::vector<PlanKey>& keys, const std::vector<CropRect>& rects,
                                         std::int64_t piece_start_ms, Value value) {
  std::vector<TrackPoint> points;
  for (std::size_t i = 0; i < keys.size() && i < rects.size(); ++i)
    points.push_back({static_cast<double>(keys[i].t_ms - piece_start_ms) / 1000.0, value(rects[i]), keys[i].ease});
  return points;
}

// "0" without points, one number when the values stay within 0.005 of the
// first, else the eased piecewise expression over `var`, holding the first
// value before the first point.
std::string keyframe_track_expr(const std::vector<TrackPoint>& points, std::string_view var, bool escape_commas);

// The pixel size rule shared with the layer graph: rounded half away from
// zero, at least 2, even, 2 below 3.
std::uint32_t even_size(double value);
// Rounded half away from zero to signed 64-bit, saturating; NaN gives 0.
std::int64_t position(double value);

}  // namespace pipeline::render::view
