#pragma once
// Layouts: the job's layout mode text becomes a LayoutMode, and a mode the
// windows of the output frame for given output and source sizes: where each
// window sits, the view it starts on, its facecam and contain flags, and what
// its camera follows. A window's place in the list is its index in the plan
// and in the editor's follow commands. Pure; never fails.
#include <string_view>
#include <vector>

#include "domain/plan.hpp"

namespace pipeline::plan {

enum class LayoutMode { Static, Follow, Fit, Split, Three, Four, Facecam, ScreenShare, Gameplay };

// What a window's camera follows: whoever speaks, one assigned person, or
// nothing (the start view stays).
enum class FollowIntent { Speaker, Subject, Fixed };

struct LayoutWindow {
  domain::plan::PlanWindow window;
  FollowIntent intent = FollowIntent::Fixed;
  bool operator==(const LayoutWindow&) const = default;
};

// Exact, case-sensitive match of the accepted texts; anything else is Follow.
LayoutMode parse_layout_mode(std::string_view text);

// The windows of `mode`, at least one; sizes in pixels.
std::vector<LayoutWindow> layout_windows(LayoutMode mode, double out_w, double out_h, double src_w, double src_h);

// One Subject window per frame, centred views, no flags.
std::vector<LayoutWindow> collect_layout_windows(const std::vector<domain::plan::NormRect>& frames);

// The facecam inset: a square of 10/27 of the output's shorter side, 2/45 of
// that side in from the right and top edges.
domain::plan::NormRect facecam_frame(double out_w, double out_h);

}  // namespace pipeline::plan
