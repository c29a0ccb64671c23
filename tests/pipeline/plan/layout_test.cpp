// Layout modes and their windows.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/plan/layout.hpp"

namespace plan = pipeline::plan;
using plan::FollowIntent;
using plan::LayoutMode;

// Matching is exact, with no trimming or case folding. The lowercase aliases exist for static, fit
// and facecam, while split, three, screenshare and gameplay in lowercase fall back to Follow, as
// do padded text, full capitals and the empty string. No input is reported as an error, so a
// misspelt mode shows up only as a Follow layout.
TEST(Layout, ModeTextsMatchExactly) {
  const std::pair<const char*, LayoutMode> cases[] = {
      {"static", LayoutMode::Static},     {"Static", LayoutMode::Static},   {"fit", LayoutMode::Fit},
      {"Fit", LayoutMode::Fit},           {"FIT", LayoutMode::Follow},      {" fit", LayoutMode::Follow},
      {"fit ", LayoutMode::Follow},       {"Split", LayoutMode::Split},     {"split", LayoutMode::Follow},
      {"Three", LayoutMode::Three},       {"three", LayoutMode::Follow},    {"Four", LayoutMode::Four},
      {"facecam", LayoutMode::Facecam},   {"Facecam", LayoutMode::Facecam}, {"ScreenShare", LayoutMode::ScreenShare},
      {"screenshare", LayoutMode::Follow}, {"Gameplay", LayoutMode::Gameplay}, {"gameplay", LayoutMode::Follow},
      {"follow", LayoutMode::Follow},     {"", LayoutMode::Follow},
  };
  // The quotes make a leading or trailing space, or an empty text, visible in the failure message.
  for (const auto& [text, mode] : cases) EXPECT_EQ(plan::parse_layout_mode(text), mode) << '"' << text << '"';
}

// Frames are x, y, width and height as fractions of the output. An output wider than it is high
// gets its windows side by side; otherwise Split, ScreenShare and Gameplay stack them. The facecam
// row for 1080 × 1920 comes from pixels: width 400 / 1080 = 0.37037, height 400 / 1920 = 0.20833,
// x = 1 - 0.37037 - 48 / 1080 = 0.58519 and y = 48 / 1920 = 0.025.
TEST(Layout, WindowsByModeAndOrientation) {
  struct Case {
    LayoutMode mode;
    double out_w, out_h;
    // Compared with EXPECT_EQ rather than a tolerance, so the literals carry full double digits;
    // reordering the arithmetic in the layout code can change the last digit and fail here.
    std::vector<domain::plan::NormRect> frames;
    // Runs parallel to frames: entry i is the intent of window i, so both lists need the same
    // length.
    std::vector<FollowIntent> intents;
  };
  const auto S = FollowIntent::Subject, P = FollowIntent::Speaker, F = FollowIntent::Fixed;
  const Case cases[] = {
      {LayoutMode::Static, 1080, 1920, {{0, 0, 1, 1}}, {F}},
      {LayoutMode::Follow, 1920, 1080, {{0, 0, 1, 1}}, {P}},
      {LayoutMode::Split, 1080, 1920, {{0, 0, 1, 0.5}, {0, 0.5, 1, 0.5}}, {S, S}},
      {LayoutMode::Split, 1920, 1920, {{0, 0, 1, 0.5}, {0, 0.5, 1, 0.5}}, {S, S}},  // square stacks
      {LayoutMode::Split, 1920, 1080, {{0, 0, 0.5, 1}, {0.5, 0, 0.5, 1}}, {S, S}},
      {LayoutMode::Three, 1080, 1920, {{0, 0, 1, 0.5}, {0, 0.5, 0.5, 0.5}, {0.5, 0.5, 0.5, 0.5}}, {S, S, S}},
      {LayoutMode::Three, 1920, 1080,
       {{0, 0, 0.3333333333333333, 1}, {0.3333333333333333, 0, 0.3333333333333333, 1}, {0.6666666666666666, 0, 0.3333333333333333, 1}},
       {S, S, S}},
      {LayoutMode::Four, 1920, 1080,
       {{0, 0, 0.5, 0.5}, {0.5, 0, 0.5, 0.5}, {0, 0.5, 0.5, 0.5}, {0.5, 0.5, 0.5, 0.5}}, {S, S, S, S}},
      {LayoutMode::ScreenShare, 1080, 1920, {{0, 0, 1, 0.4}, {0, 0.4, 1, 0.6}}, {P, F}},
      {LayoutMode::ScreenShare, 1920, 1080, {{0, 0, 0.4, 1}, {0.4, 0, 0.6, 1}}, {P, F}},
      {LayoutMode::Gameplay, 1080, 1920, {{0, 0, 1, 0.3}, {0, 0.3, 1, 0.7}}, {P, F}},
      {LayoutMode::Gameplay, 1920, 1080, {{0, 0, 0.3, 1}, {0.3, 0, 0.7, 1}}, {P, F}},
      {LayoutMode::Facecam, 1080, 1920,
       {{0, 0, 1, 1}, {0.5851851851851853, 0.025, 0.37037037037037035, 0.20833333333333331}}, {S, P}},
      {LayoutMode::Facecam, 1920, 1080,
       {{0, 0, 1, 1}, {0.7666666666666667, 0.044444444444444446, 0.20833333333333331, 0.3703703703703703}}, {S, P}},
  };
  for (const auto& c : cases) {
    const auto windows = plan::layout_windows(c.mode, c.out_w, c.out_h, 1920, 1080);
    // Has to be an ASSERT: the loop below indexes frames and intents by window number and would
    // read past their ends if there were extra windows.
    ASSERT_EQ(windows.size(), c.frames.size()) << static_cast<int>(c.mode);
    for (std::size_t i = 0; i < windows.size(); ++i) {
      const auto& w = windows[i];
      EXPECT_EQ(w.window.frame, c.frames[i]) << static_cast<int>(c.mode) << " window " << i;
      EXPECT_EQ(w.intent, c.intents[i]) << static_cast<int>(c.mode) << " window " << i;
      EXPECT_EQ(w.window.facecam, c.mode == LayoutMode::Facecam && i == 1);
      EXPECT_FALSE(w.window.contain);
      // Layout only places windows. These modes start from the centred, unzoomed view without an
      // aspect, and keys stay unset until follow planning fills them in.
      EXPECT_EQ(w.window.src, (domain::plan::SrcView{0.5, 0.5, 1.0, std::nullopt}));
      EXPECT_FALSE(w.window.keys.has_value());
      EXPECT_FALSE(w.window.broll.has_value());
    }
  }
}

// The inset is a 400-pixel square 48 pixels in from the right and top edges.
TEST(Layout, FacecamInsetInPixels) {
  // Multiplying by the output size turns the fractions back into pixels. At 1080 wide the inset
  // starts at 632 and ends at 1032, which leaves the 48 pixel margin.
  for (const auto& [w, h] : {std::pair{1080.0, 1920.0}, std::pair{1920.0, 1080.0}}) {
    const auto f = plan::facecam_frame(w, h);
    EXPECT_NEAR(f.w * w, 400, 1e-9);
    EXPECT_NEAR(f.h * h, 400, 1e-9);
    EXPECT_NEAR(w - (f.x + f.w) * w, 48, 1e-9);
    EXPECT_NEAR(f.y * h, 48, 1e-9);
  }
}

TEST(Layout, FitShowsTheWholeSourceWithItsAspect) {
  auto fit = plan::layout_windows(LayoutMode::Fit, 1080, 1920, 1920, 1080);
  ASSERT_EQ(fit.size(), 1u);
  EXPECT_TRUE(fit[0].window.contain);
  EXPECT_EQ(fit[0].intent, FollowIntent::Fixed);
  EXPECT_EQ(fit[0].window.src.aspect, 1920.0 / 1080.0);
  // A source height of zero is replaced by 1e-9 in the division, so the aspect is a huge but
  // finite 6.4e11 instead of infinity.
  auto flat = plan::layout_windows(LayoutMode::Fit, 1080, 1920, 640, 0);
  EXPECT_EQ(flat[0].window.src.aspect, 640 / 1e-9);
}

// Only Static and Fit leave every window Fixed: the jobs that need no face analysis.
TEST(Layout, OnlyStaticAndFitAreAllFixed) {
  // Walks the enum by number, which relies on the values being contiguous from 0 with Gameplay
  // last; a mode added after Gameplay would go unchecked until this bound moves.
  for (int m = 0; m <= static_cast<int>(LayoutMode::Gameplay); ++m) {
    const auto mode = static_cast<LayoutMode>(m);
    bool all_fixed = true;
    // One window with another intent clears the flag for the whole mode.
    for (const auto& w : plan::layout_windows(mode, 1080, 1920, 1920, 1080)) all_fixed &= w.intent == FollowIntent::Fixed;
    EXPECT_EQ(all_fixed, mode == LayoutMode::Static || mode == LayoutMode::Fit) << m;
  }
}
