/*
 * Maps a layout mode's text to the windows that fill the output frame. Frames are fractions of the
 * output, so one table serves all sizes, and the output's orientation decides between side-by-side
 * and stacked arrangements. The intent set on each window here later decides how its camera is
 * planned. List order matters, because a window is known afterwards by its position.
 */
#include "pipeline/plan/layout.hpp"

#include <algorithm>
#include <utility>

namespace pipeline::plan {

namespace {

LayoutWindow window(domain::plan::NormRect frame, FollowIntent intent) {
  LayoutWindow w;
  w.window.frame = frame;
  w.intent = intent;
  return w;
}

// Portrait (and square) frames stack; landscape frames sit side by side.
std::vector<LayoutWindow> strips(bool landscape, double first, double rest, FollowIntent a, FollowIntent b) {
  // `first` and `rest` must add up to 1 for the strips to fill the frame; `first` is also where
  // the second strip begins.
  if (landscape) return {window({0, 0, first, 1}, a), window({first, 0, rest, 1}, b)};
  return {window({0, 0, 1, first}, a), window({0, first, 1, rest}, b)};
}

}  // namespace

// Lower case is accepted for only three modes, so "fit" matches but "split" ends up as Follow.
// "Follow" itself is not in the table and is reached through the fallback.
LayoutMode parse_layout_mode(std::string_view text) {
  static constexpr std::pair<std::string_view, LayoutMode> kTexts[] = {
      {"static", LayoutMode::Static},   {"Static", LayoutMode::Static},
      {"fit", LayoutMode::Fit},         {"Fit", LayoutMode::Fit},
      {"Split", LayoutMode::Split},     {"Three", LayoutMode::Three},
      {"Four", LayoutMode::Four},       {"facecam", LayoutMode::Facecam},
      {"Facecam", LayoutMode::Facecam}, {"ScreenShare", LayoutMode::ScreenShare},
      {"Gameplay", LayoutMode::Gameplay},
  };
  for (const auto& [name, mode] : kTexts) {
    if (name == text) return mode;
  }
  return LayoutMode::Follow;
}

domain::plan::NormRect facecam_frame(double out_w, double out_h) {
  const double aspect = out_w / std::max(out_h, 1e-9);
  // The shorter side as a fraction of the width. At 1920 × 1080 it is 0.5625, so s is about
  // 0.2083, or 400 px.
  const double m = out_w > out_h ? 1 / aspect : 1.0;
  const double s = 0.37037037037037035 * m;
  const double g = 0.044444444444444446 * m;
  // Multiplying by the aspect turns a fraction of the width into the same pixel length as a
  // fraction of the height, which keeps the inset square: at 1920 × 1080 the height is 0.3704,
  // again 400 px.
  return {1 - s - g, aspect * g, s, aspect * s};
}

std::vector<LayoutWindow> collect_layout_windows(const std::vector<domain::plan::NormRect>& frames) {
  std::vector<LayoutWindow> out;
  out.reserve(frames.size());
  for (const auto& f : frames) out.push_back(window(f, FollowIntent::Subject));
  return out;
}

std::vector<LayoutWindow> layout_windows(LayoutMode mode, double out_w, double out_h, double src_w, double src_h) {
  const bool landscape = out_w > out_h;
  const domain::plan::NormRect full{0, 0, 1, 1};
  switch (mode) {
    case LayoutMode::Static: return {window(full, FollowIntent::Fixed)};
    case LayoutMode::Follow: return {window(full, FollowIntent::Speaker)};
    case LayoutMode::Fit: {
      auto w = window(full, FollowIntent::Fixed);
      w.window.contain = true;
      // The view takes the source's own aspect rather than the window's, as the window is to
      // contain the whole picture.
      w.window.src.aspect = src_w / std::max(src_h, 1e-9);
      return {w};
    }
    case LayoutMode::Split:
      if (landscape) return collect_layout_windows({{0, 0, 0.5, 1}, {0.5, 0, 0.5, 1}});
      return collect_layout_windows({{0, 0, 1, 0.5}, {0, 0.5, 1, 0.5}});
    case LayoutMode::Three:
      if (landscape) return collect_layout_windows({{0, 0, 1.0 / 3, 1}, {1.0 / 3, 0, 1.0 / 3, 1}, {2.0 / 3, 0, 1.0 / 3, 1}});
      // The upper window is twice the size of the others, so it ranks first when persons are
      // handed out.
      return collect_layout_windows({{0, 0, 1, 0.5}, {0, 0.5, 0.5, 0.5}, {0.5, 0.5, 0.5, 0.5}});
    case LayoutMode::Four:
      return collect_layout_windows({{0, 0, 0.5, 0.5}, {0.5, 0, 0.5, 0.5}, {0, 0.5, 0.5, 0.5}, {0.5, 0.5, 0.5, 0.5}});
    case LayoutMode::Facecam: {
      auto inset = window(facecam_frame(out_w, out_h), FollowIntent::Speaker);
      inset.window.facecam = true;
      // The inset is at index 1, behind the full window. Code that keeps only the first window
      // therefore drops the inset.
      return {window(full, FollowIntent::Subject), inset};
    }
    case LayoutMode::ScreenShare: return strips(landscape, 0.4, 0.6, FollowIntent::Speaker, FollowIntent::Fixed);
    case LayoutMode::Gameplay: return strips(landscape, 0.3, 0.7, FollowIntent::Speaker, FollowIntent::Fixed);
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return {window(full, FollowIntent::Speaker)};
}

}  // namespace pipeline::plan
