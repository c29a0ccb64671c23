/*
 * Turns a view of the source, fixed or moving through keys, into crop numbers and ffmpeg
 * expressions. Each key's view becomes a pixel rectangle, and comparing these rectangles decides
 * the motion: a static crop when they agree, a pan when only the place changes, a zoom otherwise.
 * Pan and zoom then pass their values through `keyframe_track_expr`, which writes one piecewise
 * expression over time. `view_at` gives the view at any moment and serves both the rectangles at
 * the keys and the samples between them.
 */
#include "pipeline/render/view.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "pipeline/expr.hpp"

namespace pipeline::render::view {

namespace {

// Maps progress 0..1 to eased progress 0..1. At p = 0.25 ease-in gives 0.0625, ease-out 0.4375 and
// ease-in-out 0.15625; other values run straight.
double ease_fraction(Ease ease, double p) {
  switch (ease) {
    case Ease::EaseIn: return p * p;
    case Ease::EaseOut: return p * (2 - p);
    case Ease::EaseInOut: return p * p * (3 - 2 * p);
    default: return p;
  }
}

// The crop of a view before and after the cover trim.
CropRect view_rect(const SrcView& v, const WindowContext& ctx, bool cover) {
  const double sw = ctx.source_w, sh = ctx.source_h, d = ctx.box_aspect;
  double a = v.aspect.value_or(d);
  double z = std::max(v.zoom, 1e-6);
  double w = 0, h = 0;
  // Takes the largest rectangle of the wanted aspect that fits the source, then divides it by the
  // zoom. For aspect 0.5625 in 1920x1080 that is 607.5x1080, and 303.75x540 at zoom 2.
  if (a < sw / sh) {
    w = a * sh;
    h = sh;
  } else {
    w = sw;
    h = sw / a;
  }
  w /= z;
  h /= z;
  auto clamp_to = [](double value, double upper) {
    double limited = std::min(value, std::max(upper, 0.0));
    if (std::isnan(limited)) limited = value;
    return std::max(limited, 0.0);
  };
  // The centre is a fraction of the source; near an edge the rectangle is pushed back inside
  // instead of shrinking. One larger than the source (zoom below 1) starts at 0.
  double x = clamp_to(v.cx * sw - w / 2, sw - w);
  double y = clamp_to(v.cy * sh - h / 2, sh - h);
  // Cover trims the longer side around its middle until the box's aspect is met: a 1080x1080 view
  // for a 0.5625 box becomes 607.5 wide and starts 236.25 further right. Contain keeps the view's
  // own aspect.
  if (cover) {
    double u = w / std::max(h, 1e-6);
    if (std::abs(u - d) >= 1e-6) {
      if (d < u) {
        double nw = d * h;
        x += (w - nw) / 2;
        w = nw;
      } else {
        double nh = w / d;
        y += (h - nh) / 2;
        h = nh;
      }
    }
  }
  return {x, y, w, h};
}

std::vector<CropRect> key_rects(const SrcView& fallback, const std::vector<PlanKey>& keys, const WindowContext& ctx,
                                bool cover) {
  std::vector<CropRect> rects;
  Keys all = keys;
  for (const auto& k : keys) rects.push_back(view_rect(view_at(fallback, all, static_cast<double>(k.t_ms)), ctx, cover));
  return rects;
}

std::string fixed3(double v) { return fmt::format("{:.3f}", v); }

// Cuts a fixed box out of the source that holds the whole movement, then moves a zoom window
// inside it. Needs at least one rectangle, which `crop_motion` ensures.
Zoom zoom_motion(const SrcView& fallback, const std::vector<PlanKey>& keys, const std::vector<CropRect>& rects,
                 const WindowContext& ctx, bool cover) {
  double min_x = rects[0].x, min_y = rects[0].y, max_r = rects[0].x + rects[0].w, max_b = rects[0].y + rects[0].h;
  auto take = [&](const CropRect& r) {
    min_x = std::min(min_x, r.x);
    min_y = std::min(min_y, r.y);
    max_r = std::max(max_r, r.x + r.w);
    max_b = std::max(max_b, r.y + r.h);
  };
  for (const auto& r : rects) take(r);
  Keys all = keys;
  // Between keys a rectangle can reach beyond both its neighbours, as clamping and dividing by the
  // zoom are not linear. Four samples per gap, at 1/5 to 4/5, widen the box for that.
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    double t0 = static_cast<double>(keys[i].t_ms), t1 = static_cast<double>(keys[i + 1].t_ms);
    for (int step = 1; step <= 4; ++step) take(view_rect(view_at(fallback, all, t0 + (t1 - t0) * step / 5.0), ctx, cover));
  }
  Zoom z;
  // The two pixels of margin make up for rounding to even numbers. A movement from 101.7 to 709.2
  // gives x0 = 98 and a width of 612, so the box ends at 710 and still covers it.
  auto corner = [](double least) { return position(std::floor(std::max(least - 2, 0.0))) & ~std::int64_t{1}; };
  z.x0 = corner(min_x);
  z.y0 = corner(min_y);
  z.box_w = even_size(std::min(max_r + 2, ctx.source_w) - static_cast<double>(z.x0));
  z.box_h = even_size(std::min(max_b + 2, ctx.source_h) - static_cast<double>(z.y0));
  double a_r = rects[0].w / std::max(rects[0].h, 1e-6);
  double a_b = static_cast<double>(z.box_w) / z.box_h;
  // The zoom window keeps the box's aspect, not the crop's; `sx` and `sy` are the shares of it the
  // crop fills. A 450x800 crop in an 800x1000 box gives sx = 0.703, sy = 1 and a zoom of 1.25: the
  // window is 640x800, of which 450 columns are wanted.
  double sx = std::min(a_r / a_b, 1.0), sy = std::min(a_b / a_r, 1.0);
  const auto start = ctx.piece_start_ms;
  auto zooms = key_track_points(keys, rects, start, [&](const CropRect& r) { return z.box_w * sx / std::max(r.w, 1.0); });
  auto cxs = key_track_points(keys, rects, start, [](const CropRect& r) { return r.x + r.w / 2; });
  auto cys = key_track_points(keys, rects, start, [](const CropRect& r) { return r.y + r.h / 2; });
  z.z_expr = fmt::format("clip({},1,10)", keyframe_track_expr(zooms, "it", false));
  // The inner clip keeps the crop inside the source, in source pixels; the rest turns its centre
  // into the window's edge inside the box. With the numbers above, centre 900 and x0 = 500 give
  // 900 - 500 - 320 = 80, within 0..160. Commas stay plain here whatever `escape_commas` says.
  auto axis = [](const std::string& centre, double s, double size, std::int64_t origin, std::string_view dim) {
    return fmt::format("clip(clip({0},{1:.6f}*{4}/zoom/2,{2:.3f}-{1:.6f}*{4}/zoom/2)-{3}-{4}/zoom/2,0,{4}-{4}/zoom)",
                       centre, s, size, origin, dim);
  };
  z.x_expr = axis(keyframe_track_expr(cxs, "it", false), sx, ctx.source_w, z.x0, "iw");
  z.y_expr = axis(keyframe_track_expr(cys, "it", false), sy, ctx.source_h, z.y0, "ih");
  // Where the window is larger than the crop in one direction, this size cuts off the surplus; in
  // the example 562x1000.
  if (sx < 0.9999 || sy < 0.9999) z.final_crop = std::pair{even_size(sx * z.box_w), even_size(sy * z.box_h)};
  return z;
}

CropMotion crop_motion(const SrcView& fallback, const Keys& keys, const WindowContext& ctx, bool cover) {
  if (!keys || keys->empty()) {
    auto r = view_rect(fallback, ctx, cover);
    return Static{r.x, r.y, r.w, r.h};
  }
  auto rects = key_rects(fallback, *keys, ctx, cover);
  const auto& first = rects[0];
  // Differences of up to half a pixel from the first key do not count as movement, which spares an
  // expression for a change nobody sees.
  bool same_size = true, same_place = true;
  for (const auto& r : rects) {
    if (std::abs(r.w - first.w) > 0.5 || std::abs(r.h - first.h) > 0.5) same_size = false;
    if (std::abs(r.x - first.x) > 0.5 || std::abs(r.y - first.y) > 0.5) same_place = false;
  }
  if (same_size && same_place) return Static{first.x, first.y, first.w, first.h};
  if (same_size) {
    auto xs = key_track_points(*keys, rects, ctx.piece_start_ms, [](const CropRect& r) { return r.x; });
    auto ys = key_track_points(*keys, rects, ctx.piece_start_ms, [](const CropRect& r) { return r.y; });
    return Pan{keyframe_track_expr(xs, "t", ctx.escape_commas), keyframe_track_expr(ys, "t", ctx.escape_commas),
               first.w, first.h};
  }
  return zoom_motion(fallback, *keys, rects, ctx, cover);
}

}  // namespace

std::uint32_t even_size(double value) {
  double r = std::round(value);
  // The limits come before the cast because converting a NaN or an out-of-range double to an
  // integer is undefined. Clearing the lowest bit rounds down to even: 607.4 gives 606.
  if (std::isnan(r) || r < 2) r = 2;
  if (r > 4294967295.0) r = 4294967295.0;
  auto v = static_cast<std::uint32_t>(r) & ~std::uint32_t{1};
  return v < 3 ? 2 : v;
}

std::int64_t position(double value) {
  if (std::isnan(value)) return 0;
  double r = std::round(value);
  // The bound is 2^63, one above the largest int64, which a double cannot hold exactly; hence
  // `>=`.
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

SrcView view_at(const SrcView& fallback, const Keys& keys, double t) {
  if (!keys || keys->empty()) return fallback;
  const auto& k = *keys;
  if (t <= static_cast<double>(k.front().t_ms)) return k.front().view;
  if (t >= static_cast<double>(k.back().t_ms)) return k.back().view;
  // Finds the pair with a.t_ms < t <= b.t_ms. The checks above guarantee that it exists, and as
  // its times differ, the division below is never by zero, even when two keys share a time.
  std::size_t i = 0;
  while (i + 1 < k.size() && !(t <= static_cast<double>(k[i + 1].t_ms))) ++i;
  const auto& a = k[i];
  const auto& b = k[i + 1];
  // The ease of the later key governs the way to it. With none, the earlier view holds until the
  // later key's time, then jumps.
  if (b.ease == Ease::None) return t < static_cast<double>(b.t_ms) ? a.view : b.view;
  double p = (t - static_cast<double>(a.t_ms)) / static_cast<double>(b.t_ms - a.t_ms);
  double f = ease_fraction(b.ease, p);
  auto lerp = [f](double x, double y) { return x + (y - x) * f; };
  SrcView v;
  v.cx = lerp(a.view.cx, b.view.cx);
  v.cy = lerp(a.view.cy, b.view.cy);
  v.zoom = lerp(a.view.zoom, b.view.zoom);
  // An aspect can be blended only when both keys have one; otherwise the later key's choice,
  // possibly none, applies over the whole gap.
  if (a.view.aspect && b.view.aspect) v.aspect = lerp(*a.view.aspect, *b.view.aspect);
  else v.aspect = b.view.aspect;
  return v;
}

CropMotion cover_crop_motion(const SrcView& fallback, const Keys& keys, const WindowContext& ctx) {
  return crop_motion(fallback, keys, ctx, true);
}

CropMotion contain_crop_motion(const SrcView& fallback, const Keys& keys, const WindowContext& ctx) {
  return crop_motion(fallback, keys, ctx, false);
}

std::string keyframe_track_expr(const std::vector<TrackPoint>& points, std::string_view var, bool escape_commas) {
  if (points.empty()) return "0";
  bool flat = std::all_of(points.begin(), points.end(),
                          [&](const TrackPoint& p) { return std::abs(p.value - points[0].value) <= 0.005; });
  if (flat) return fixed3(points[0].value);
  std::vector<std::string> breakpoints, values;
  // Before a first point inside the piece its value holds, as the view before
  // the first key does (the first piece would run on backwards).
  if (points[0].t_s > 0) {
    values.push_back(fixed3(points[0].value));
    breakpoints.push_back(fixed3(points[0].t_s));
  }
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    const auto& a = points[i];
    const auto& b = points[i + 1];
    // Points at the same time add no piece, which would divide by zero; the value then jumps,
    // since the next piece starts from the later point.
    if (!(b.t_s - a.t_s > 0)) continue;
    if (b.ease == Ease::None) {
      values.push_back(fixed3(a.value));
    } else {
      auto p = fmt::format("(({}-{})/{})", var, fixed3(a.t_s), fixed3(b.t_s - a.t_s));
      std::string eased = p;
      if (b.ease == Ease::EaseIn) eased = fmt::format("{0}*{0}", p);
      else if (b.ease == Ease::EaseOut) eased = fmt::format("{0}*(2-{0})", p);
      else if (b.ease == Ease::EaseInOut) eased = fmt::format("{0}*{0}*(3-2*{0})", p);
      // From 100 at 0 s to 300 at 2 s with ease-out, the value at 1 s is 100 + 200*0.5*1.5 = 250.
      // The brackets keep a negative difference readable after the plus sign.
      values.push_back(fmt::format("{}+({})*{}", fixed3(a.value), fixed3(b.value - a.value), eased));
    }
    breakpoints.push_back(fixed3(b.t_s));
  }
  // Holds the last value after the last breakpoint, which makes one value more than there are
  // breakpoints. A bare comma separates filters in an ffmpeg graph, hence the optional escaping.
  values.push_back(fixed3(points.back().value));
  return expr::build_piecewise_expr(var, escape_commas ? "\\," : ",", breakpoints, values, 0, values.size() - 1);
}

}  // namespace pipeline::render::view
