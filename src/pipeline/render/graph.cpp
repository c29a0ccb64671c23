/*
 * Turns a render plan into ffmpeg filter fragments, one for each piece of the clip. segment_layers
 * splits the segments, asks crop_layers for each piece's fragment and lists the b-roll sound to
 * play. crop_layers takes the geometry from window_boxes and the layers from window_layers, which
 * has crop_filter write each crop. Boxes point into the plan's windows, so the plan must outlive
 * them. Input numbers from the b-roll map are also one-based positions in the b-roll input list.
 */
#include "pipeline/render/graph.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace pipeline::render {

namespace {

using view::even_size;
using view::position;

// Raises an unknown or tiny source side to 2, so the crop sums never work with a zero side: 0 and
// 2 give 2, 3 stays 3.
double at_least_2(std::uint32_t side) { return side < 3 ? 2.0 : static_cast<double>(side); }

// The b-roll of a window when its span holds the piece's midpoint and its
// asset has an input.
const domain::plan::PlanBroll* broll_in_piece(const domain::plan::PlanWindow& window, std::int64_t start_ms, std::int64_t end_ms,
                                      const BrollInputMap& broll_map, std::uint64_t& input) {
  if (!window.broll) return nullptr;
  // Pieces are cut at span edges, but segment_pieces may drop an edge, leaving a piece only partly
  // covered; its midpoint then decides for the whole piece. A span of 100 to 3000 in a piece of 0
  // to 3000 has the midpoint 1500 inside, so the b-roll shows from 0.
  std::int64_t mid = (start_ms + end_ms) / 2;
  if (mid < window.broll->src_start_ms || mid > window.broll->src_end_ms) return nullptr;
  auto it = broll_map.find(window.broll->asset_id);
  if (it == broll_map.end()) return nullptr;
  // Written only on success, so callers start it at 0, the main video's number.
  input = it->second;
  return &*window.broll;
}

std::vector<std::pair<std::int64_t, std::int64_t>> segment_pieces(const domain::plan::PlanSegment& seg) {
  std::vector<std::pair<std::int64_t, std::int64_t>> pieces;
  std::int64_t boundary = seg.src_start_ms;
  for (auto cut : collect_window_cut_times(seg.windows, seg.src_start_ms, seg.src_end_ms)) {
    // A cut needs 120 ms on both sides, which avoids slivers. In a segment of 0 to 5000 with cuts
    // at 100, 3000 and 4900, only 3000 stays, giving 0 to 3000 and 3000 to 5000.
    if (cut - boundary >= 120 && seg.src_end_ms - cut >= 120) {
      pieces.emplace_back(boundary, cut);
      boundary = cut;
    }
  }
  // The rest is added without a test, so a segment always gives at least one piece.
  pieces.emplace_back(boundary, seg.src_end_ms);
  return pieces;
}

graph::WindowBox window_box(const domain::plan::PlanWindow& window, std::uint32_t W, std::uint32_t H) {
  graph::WindowBox box;
  box.window = &window;
  auto w0 = even_size(window.frame.w * W), h0 = even_size(window.frame.h * H);
  // Clearing the lowest bit rounds down to an even offset, which keeps subsampled colour aligned
  // with the picture.
  box.x = position(W * window.frame.x) & ~std::int64_t{1};
  box.y = position(H * window.frame.y) & ~std::int64_t{1};
  // Trims a side to the room left in the frame, with 2 as the least. In a frame 1080 wide, a
  // window at x 540 that wants 648 gets 540.
  auto fit = [](std::int64_t room, std::uint32_t wanted) {
    auto side = std::min(even_size(static_cast<double>(std::max<std::int64_t>(room, 2))), wanted);
    return side < 3 ? 2u : side;
  };
  box.w = fit(static_cast<std::int64_t>(W) - box.x, w0);
  box.h = fit(static_cast<std::int64_t>(H) - box.y, h0);
  return box;
}

// The alpha falls from opaque to clear over the last pixel of the radius, which softens the edge.
// With radius 100, a distance of 99 or less gives 255, 99.5 gives about half, and 100 or more
// gives 0. The colours pass through unchanged.
std::string circle_mask(std::uint32_t radius) {
  return fmt::format("format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='255*clip({0}-hypot(X-{0},Y-{0}),0,1)'",
                     radius);
}

}  // namespace

std::vector<std::int64_t> collect_window_cut_times(const std::vector<domain::plan::PlanWindow>& windows,
                                                   std::int64_t start_ms, std::int64_t end_ms) {
  std::vector<std::int64_t> cuts;
  for (const auto& w : windows) {
    if (!w.broll) continue;
    for (auto t : {w.broll->src_start_ms, w.broll->src_end_ms})
      if (t > start_ms && t < end_ms) cuts.push_back(t);
  }
  // unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

namespace graph {

SegmentLayers segment_layers(const domain::plan::RenderPlan& plan, std::uint32_t source_w, std::uint32_t source_h,
                             std::uint32_t out_w, std::uint32_t out_h, double frame_rate,
                             const BrollInputMap& broll_map, const std::vector<BrollInput>& broll_inputs) {
  SegmentLayers out;
  std::int64_t total = 0, at_ms = 0;
  std::uint64_t piece_no = 0;
  for (const auto& seg : plan.segments) {
    // The pieces tile their segment, so this total agrees with the sum of piece lengths kept in
    // at_ms.
    total += std::max<std::int64_t>(seg.src_end_ms - seg.src_start_ms, 0);
    for (auto [s, e] : segment_pieces(seg)) {
      auto fragment = crop_layers(piece_no, s, e, seg.windows, at_least_2(source_w), at_least_2(source_h), out_w,
                                  out_h, frame_rate, broll_map);
      for (const auto& window : seg.windows) {
        std::uint64_t input = 0;
        const auto* broll = broll_in_piece(window, s, e, broll_map, input);
        // Input 0 is the main video and can't stand for b-roll; a number past the list has no
        // media to ask about.
        if (!broll || broll->muted || input == 0 || input > broll_inputs.size()) continue;
        const auto& media = broll_inputs[input - 1];
        if (media.still || !media.has_audio) continue;
        // The sound starts as far into the b-roll as the piece starts into the span: a piece at
        // 3000 in a span from 1000 starts 2 seconds in. at_ms still holds the piece's own start on
        // the output, as it moves on only after this loop.
        out.broll_audio.push_back({broll->asset_id, broll->volume, input,
                                   static_cast<double>(std::max<std::int64_t>(s - broll->src_start_ms, 0)) / 1000.0,
                                   static_cast<double>(std::max<std::int64_t>(e - s, 0)) / 1000.0, at_ms});
      }
      out.pieces.push_back({std::move(fragment), static_cast<double>(s) / 1000.0, static_cast<double>(e) / 1000.0,
                            seg.windows.size() + 1});
      at_ms += std::max<std::int64_t>(e - s, 0);
      ++piece_no;
    }
  }
  out.duration_s = static_cast<double>(total) / 1000.0;
  return out;
}

std::vector<WindowBox> window_boxes(const std::vector<domain::plan::PlanWindow>& windows, std::int64_t start_ms,
                                    std::int64_t end_ms, std::uint32_t out_w, std::uint32_t out_h,
                                    const BrollInputMap& broll_map) {
  std::vector<WindowBox> boxes;
  // The plan's order is kept within each pass, and it matters: crop_layers overlays in this order,
  // so a later window covers an earlier one.
  for (bool facecams : {false, true}) {
    for (const auto& window : windows) {
      if (window.facecam != facecams) continue;
      auto box = window_box(window, out_w, out_h);
      std::uint64_t input = 0;
      if (broll_in_piece(window, start_ms, end_ms, broll_map, input)) {
        box.broll = true;
        box.input = input;
      }
      boxes.push_back(box);
    }
  }
  return boxes;
}

std::string crop_layers(std::uint64_t piece, std::int64_t start_ms, std::int64_t end_ms,
                        const std::vector<domain::plan::PlanWindow>& windows, double source_w, double source_h,
                        std::uint32_t out_w, std::uint32_t out_h, double frame_rate, const BrollInputMap& broll_map) {
  // The piece number in every label keeps the fragments apart when they are joined in one graph.
  const std::string prefix = fmt::format("exp{}", piece);
  auto boxes = window_boxes(windows, start_ms, end_ms, out_w, out_h, broll_map);
  auto layers = window_layers(boxes, start_ms, source_w, source_h, frame_rate);
  if (layers.empty()) {
    // A segment without windows shows black of the output size.
    return fmt::format("scale={}:{},drawbox=x=0:y=0:w=iw:h=ih:c=black:t=fill,setsar=1", out_w, out_h);
  }
  // A lone main-video window that fills the frame needs no canvas, so its crop chain is the whole
  // fragment. The small tolerance accepts fractions that are off by rounding. Facecams need their
  // mask blended and contained pictures may leave bars, so both take the long way.
  if (layers.size() == 1 && !layers[0].broll) {
    const auto& f = boxes[0].window->frame;
    if (f.x <= 0.001 && f.y <= 0.001 && f.w >= 0.999 && f.h >= 0.999 && !boxes[0].window->facecam &&
        !boxes[0].window->contain)
      return layers[0].filter + ",setsar=1";
  }
  // A filter output can be read only once, so the canvas and each main-video layer need their own
  // copy; two such layers make split=3. With b-roll alone there is one copy, and the input runs
  // straight into the canvas without a split.
  std::size_t main_layers = std::count_if(layers.begin(), layers.end(), [](const auto& l) { return !l.broll; });
  std::size_t copies = main_layers + 1;
  std::string out;
  if (copies >= 2) {
    out += fmt::format("split={}", copies);
    for (std::size_t k = 0; k < copies; ++k) out += fmt::format("[{}_s{}]", prefix, k);
    out += fmt::format(";[{}_s0]", prefix);
  }
  // The canvas is the main picture painted black rather than a generated colour, so it keeps the
  // piece's own frames and length.
  out += fmt::format("scale={}:{},drawbox=x=0:y=0:w=iw:h=ih:c=black:t=fill,setsar=1[{}_b0]", out_w, out_h, prefix);
  std::size_t next_copy = 1;
  const double piece_ms = static_cast<double>(end_ms - start_ms);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const auto& l = layers[i];
    std::string source;
    if (l.broll) {
      // The trim runs one second past the piece, so b-roll that is long enough doesn't end before
      // the canvas, and shortest=1 on the overlay stops it there. An offset of 2000 and a piece of
      // 3000 give start 2.000 and end 6.000.
      source = fmt::format("[{}:v]fps={:.3f},settb=AVTB,trim=start={:.3f}:end={:.3f},setpts=PTS-STARTPTS,", l.input,
                           frame_rate, static_cast<double>(l.offset_ms) / 1000.0,
                           (static_cast<double>(l.offset_ms) + piece_ms + 1000.0) / 1000.0);
    } else {
      source = fmt::format("[{}_s{}]", prefix, next_copy++);
    }
    out += fmt::format(";{}{}[{}_w{}]", source, l.filter, prefix, i);
    // Each overlay reads the canvas left by the one before; the last leaves its output unlabelled
    // for the caller to connect.
    std::string tail = i + 1 < layers.size() ? fmt::format("[{}_b{}]", prefix, i + 1) : ",setsar=1";
    out += fmt::format(";[{0}_b{1}][{0}_w{1}]overlay=x={2}:y={3}{4}{5}", prefix, i, l.x, l.y,
                       l.broll ? ":shortest=1" : "", tail);
  }
  return out;
}

std::vector<WindowLayer> window_layers(const std::vector<WindowBox>& boxes, std::int64_t start_ms, double source_w,
                                       double source_h, double frame_rate) {
  std::vector<WindowLayer> layers;
  for (const auto& box : boxes) {
    const auto& window = *box.window;
    const bool facecam = window.facecam;
    std::uint32_t fill_w = box.w, fill_h = box.h;
    // A facecam takes a square of the box's shorter side, as its mask is a circle.
    if (facecam) fill_w = fill_h = std::min(box.w, box.h);
    view::WindowContext ctx;
    ctx.box_aspect = static_cast<double>(fill_w) / fill_h;
    ctx.piece_start_ms = start_ms;
    // A pan's expressions stand unquoted in the filter text, where a bare comma would end the
    // filter.
    ctx.escape_commas = true;
    const domain::plan::SrcView* fallback = &window.src;
    const view::Keys* keys = &window.keys;
    std::int64_t offset_ms = 0;
    if (box.broll) {
      const auto& b = *window.broll;
      ctx.source_w = at_least_2(b.dims.w);
      ctx.source_h = at_least_2(b.dims.h);
      fallback = &b.view;
      keys = &b.keys;
      // A piece that begins before the span, after a dropped cut, starts the b-roll at its
      // beginning.
      offset_ms = std::max<std::int64_t>(start_ms - b.src_start_ms, 0);
    } else {
      ctx.source_w = source_w;
      ctx.source_h = source_h;
    }
    const bool contain = window.contain && !facecam;
    auto motion = contain ? view::contain_crop_motion(*fallback, *keys, ctx)
                          : view::cover_crop_motion(*fallback, *keys, ctx);
    std::uint32_t fit_w = fill_w, fit_h = fill_h;
    std::int64_t x = box.x, y = box.y;
    // A contained picture keeps its own aspect: one narrower than the box keeps the full height,
    // any other the full width, and it is centred in what is left. A square picture in a 1080 by
    // 1920 box becomes 1080 by 1080 and moves down by 420.
    if (contain) {
      double a = ctx.box_aspect;
      if (const auto* s = std::get_if<view::Static>(&motion)) a = s->w / std::max(s->h, 1e-6);
      if (const auto* p = std::get_if<view::Pan>(&motion)) a = p->w / std::max(p->h, 1e-6);
      // A zoom's picture has the aspect of its final crop (of its box without one).
      if (const auto* z = std::get_if<view::Zoom>(&motion)) {
        auto [zw, zh] = z->final_crop.value_or(std::pair{z->box_w, z->box_h});
        a = static_cast<double>(zw) / zh;
      }
      if (a < ctx.box_aspect) {
        fit_w = even_size(a * fill_h);
      } else {
        fit_h = even_size(fill_w / a);
      }
      x = box.x + (static_cast<std::int64_t>(box.w) - static_cast<std::int64_t>(fit_w)) / 2;
      y = box.y + (static_cast<std::int64_t>(box.h) - static_cast<std::int64_t>(fit_h)) / 2;
    }
    auto filter = crop_filter(motion, fit_w, fit_h, ctx.source_w, ctx.source_h, frame_rate);
    if (facecam) filter = fmt::format("{},{}", filter, circle_mask(fill_w / 2));
    else if (box.broll) filter += ",format=yuv420p,setsar=1";
    layers.push_back({box.broll, box.input, offset_ms, std::move(filter), x & ~std::int64_t{1}, y & ~std::int64_t{1},
                      fit_w, fit_h, std::move(motion)});
  }
  return layers;
}

std::string crop_filter(const view::CropMotion& motion, std::uint32_t box_w, std::uint32_t box_h, double source_w,
                        double source_h, double frame_rate) {
  const auto SW = static_cast<std::int64_t>(source_w), SH = static_cast<std::int64_t>(source_h);
  // The upper limit must be at least 2 for the clamp to be valid, which segment_layers ensures for
  // the main video and window_layers for b-roll.
  auto size = [](double v, std::int64_t limit) { return std::clamp<std::int64_t>(position(v), 2, limit); };
  if (const auto* s = std::get_if<view::Static>(&motion)) {
    auto cw = size(s->w, SW), ch = size(s->h, SH);
    // The offset is held back so the crop stays inside the source: a crop 608 wide in a source of
    // 1920 starts at 1312 at the latest.
    auto cx = std::clamp<std::int64_t>(position(s->x), 0, SW - cw);
    auto cy = std::clamp<std::int64_t>(position(s->y), 0, SH - ch);
    if (cw == box_w && ch == box_h && cx == 0 && cy == 0) return "null";
    return fmt::format("crop={}:{}:{}:{},scale={}:{}", cw, ch, cx, cy, box_w, box_h);
  }
  if (const auto* p = std::get_if<view::Pan>(&motion)) {
    // A pan's place is an expression that ffmpeg works out for each frame, so only its size can be
    // clamped here.
    return fmt::format("crop={}:{}:x={}:y={},scale={}:{}", size(p->w, SW), size(p->h, SH), p->x_expr, p->y_expr, box_w,
                       box_h);
  }
  // With the other two kinds handled above, a zoom is expected; std::get throws on anything else.
  const auto& z = std::get<view::Zoom>(motion);
  std::string fin = z.final_crop ? fmt::format(",crop={}:{}", z.final_crop->first, z.final_crop->second) : "";
  // d=1 makes zoompan give one frame for each frame it reads, so the video isn't stretched.
  // zoompan sets its own timing, hence the reset to a start of zero at the end.
  return fmt::format(
      "crop={}:{}:{}:{},zoompan=z='{}':x='{}':y='{}':d=1:s={}x{}:fps={:.3f}{},scale={}:{},settb=AVTB,setpts=PTS-"
      "STARTPTS",
      z.box_w, z.box_h, z.x0, z.y0, z.z_expr, z.x_expr, z.y_expr, z.box_w, z.box_h, frame_rate, fin, box_w, box_h);
}

}  // namespace graph
}  // namespace pipeline::render
