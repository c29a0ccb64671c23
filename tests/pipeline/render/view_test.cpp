/*
 * Checks how keyframed views become crop rectangles and time expressions. The tests first pin the
 * exact text built for one animated value, then the view sampled at a given time, then the choice
 * between a static crop, a pan and a zoom, and last the rounding to pixels. Expected strings are
 * compared character by character, so a change in number format or term order fails them even when
 * the maths is equal.
 */
#include <gtest/gtest.h>

#include <variant>

#include "pipeline/render/view.hpp"

namespace {

using namespace pipeline::render::view;
using domain::plan::Ease;
using domain::plan::PlanKey;
using domain::plan::SrcView;

WindowContext ctx(double aspect, double sw, double sh, bool escape = true) {
  WindowContext c;
  c.box_aspect = aspect;
  c.source_w = sw;
  c.source_h = sh;
  c.escape_commas = escape;
  return c;
}

// Here t is in milliseconds, while the track tests pass seconds: a key at 2000 appears as 2.000 in
// the pan expression.
PlanKey key(std::int64_t t, double cx, double cy, double zoom, Ease ease = Ease::Linear) {
  return PlanKey{t, SrcView{cx, cy, zoom, std::nullopt}, ease};
}

TEST(TrackExpr, EmptyFlatAndEasedTracks) {
  EXPECT_EQ(keyframe_track_expr({}, "t", true), "0");
  // The values differ by 0.004 but both print as 540.000, so the track collapses to a constant.
  EXPECT_EQ(keyframe_track_expr({{0, 540, Ease::Linear}, {1, 540.004, Ease::Linear}}, "t", false), "540.000");
  // The later key's ease shapes the move into it, so the first key's None has no effect here.
  EXPECT_EQ(keyframe_track_expr({{0, 100, Ease::None}, {2, 300, Ease::EaseInOut}}, "t", true),
            "if(lt(t\\,2.000)\\,100.000+(200.000)*((t-0.000)/2.000)*((t-0.000)/2.000)*(3-2*((t-0.000)/2.000))\\,300."
            "000)");
  // A key with ease none holds the previous value, then jumps.
  EXPECT_EQ(keyframe_track_expr({{0, 100, Ease::Linear}, {2, 300, Ease::None}}, "t", false),
            "if(lt(t,2.000),100.000,300.000)");
  // Two keys at one time give no piece; the later key's value follows.
  EXPECT_EQ(keyframe_track_expr({{0, 100, Ease::Linear}, {0, 200, Ease::Linear}, {1, 300, Ease::Linear}}, "t", false),
            "if(lt(t,1.000),200.000+(100.000)*((t-0.000)/1.000),300.000)");
  // A first key inside the piece holds its value until its time; the move does not run on backwards.
  EXPECT_EQ(keyframe_track_expr({{0.5, 100, Ease::None}, {1.5, 300, Ease::Linear}}, "t", false),
            "if(lt(t,1.500),if(lt(t,0.500),100.000,100.000+(200.000)*((t-0.500)/1.000)),300.000)");
}

TEST(ViewAt, HoldsOutsideTheKeysAndEasesBetween) {
  SrcView fallback{0.1, 0.2, 1, std::nullopt};
  std::optional<std::vector<PlanKey>> keys = std::vector<PlanKey>{key(1000, 0.2, 0.5, 1), key(2000, 0.6, 0.5, 2)};
  EXPECT_EQ(view_at(fallback, std::nullopt, 5).cx, 0.1);
  EXPECT_EQ(view_at(fallback, keys, 0).cx, 0.2);
  EXPECT_EQ(view_at(fallback, keys, 9000).cx, 0.6);
  // Halfway between the keys, 0.2 + 0.5 * (0.6 - 0.2) = 0.4.
  EXPECT_NEAR(view_at(fallback, keys, 1500).cx, 0.4, 1e-12);
  EXPECT_NEAR(view_at(fallback, keys, 1500).zoom, 1.5, 1e-12);
  (*keys)[1].ease = Ease::None;
  EXPECT_EQ(view_at(fallback, keys, 1999).cx, 0.2);
  EXPECT_EQ(view_at(fallback, keys, 2000).cx, 0.6);
}

TEST(CropMotion, StaticPanAndZoomAreToldApart) {
  auto c = ctx(9.0 / 16.0, 1280, 720);
  SrcView centre{0.5, 0.5, 1, std::nullopt};
  auto fixed = std::get<Static>(cover_crop_motion(centre, std::nullopt, c));
  EXPECT_NEAR(fixed.w, 405, 1e-9);  // 720 * 9 / 16
  EXPECT_NEAR(fixed.h, 720, 1e-9);
  EXPECT_NEAR(fixed.x, (1280 - 405) / 2.0, 1e-9);
  // One key: static with that key's rectangle, the fallback unused.
  std::optional<std::vector<PlanKey>> one = std::vector<PlanKey>{key(0, 0.0, 0.5, 1)};
  // Centring 405 pixels on 0 would start at -202.5; the crop is held at the source edge instead.
  EXPECT_EQ(std::get<Static>(cover_crop_motion(centre, one, c)).x, 0);

  std::optional<std::vector<PlanKey>> pan = std::vector<PlanKey>{key(0, 0.3, 0.5, 1), key(2000, 0.7, 0.5, 1)};
  auto moving = std::get<Pan>(cover_crop_motion(centre, pan, c));
  EXPECT_NE(moving.x_expr.find("if(lt(t\\,2.000)"), std::string::npos);
  // The crop is already the full 720 high, so y cannot move and its track is flat.
  EXPECT_EQ(moving.y_expr, "0.000");

  std::optional<std::vector<PlanKey>> zoom = std::vector<PlanKey>{key(0, 0.5, 0.5, 1), key(2000, 0.5, 0.5, 2)};
  auto z = std::get<Zoom>(cover_crop_motion(centre, zoom, c));
  // The zoom expression reads time from "it" and keeps plain commas, although the context asks for
  // escaping.
  EXPECT_EQ(z.z_expr.rfind("clip(if(lt(it,2.000),", 0), 0u);
  EXPECT_EQ(z.x0 % 2, 0);
  EXPECT_EQ(z.box_w % 2, 0u);
  EXPECT_LE(z.x0 + z.box_w, 1280);
  EXPECT_GE(z.box_h, 720u - 2);
}

TEST(CropMotion, ContainKeepsTheViewAspectAndCoverTrimsToTheBox) {
  SrcView wide{0.5, 0.5, 1, 16.0 / 9.0};
  auto contain = std::get<Static>(contain_crop_motion(wide, std::nullopt, ctx(1.0, 1280, 720)));
  EXPECT_NEAR(contain.w / contain.h, 16.0 / 9.0, 1e-9);
  // Trimming 1280x720 to a square box leaves 720x720, centred at x = 280.
  auto cover = std::get<Static>(cover_crop_motion(wide, std::nullopt, ctx(1.0, 1280, 720)));
  EXPECT_NEAR(cover.w, cover.h, 1e-9);
  EXPECT_NEAR(cover.x, (1280 - 720) / 2.0, 1e-9);
}

TEST(PixelRules, EvenSizesAndSaturatingPositions) {
  EXPECT_EQ(even_size(0.4), 2u);
  EXPECT_EQ(even_size(7.5), 8u);
  // 7.4 rounds to 7, then drops to the even 6, whereas 7.5 rounds to 8.
  EXPECT_EQ(even_size(7.4), 6u);
  EXPECT_EQ(even_size(1e20), 4294967294u);
  EXPECT_EQ(position(std::nan("")), 0);
  EXPECT_EQ(position(-2.5), -3);
}

}  // namespace
