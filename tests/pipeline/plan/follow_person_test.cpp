// Following one person: visible runs, boxes between points, the key writer,
// segments, and the keys on synthetic paths over a 1920 × 1080 source.
#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "follow_support.hpp"
#include "pipeline/plan/follow/person.hpp"

namespace follow = pipeline::plan::follow;
using domain::plan::Ease;
using domain::plan::PlanKey;
using namespace plan_test;

namespace {

constexpr double kW = 1920, kH = 1080, kPortrait = 0.5625;

// Keys strictly ascending; no key repeats the view before it unless it is a
// hold copy, which is followed by a move.
void expect_well_formed(const std::vector<PlanKey>& keys) {
  for (std::size_t i = 1; i < keys.size(); ++i) {
    EXPECT_LT(keys[i - 1].t_ms, keys[i].t_ms) << i;
    if (keys[i].view == keys[i - 1].view) {
      ASSERT_LT(i + 1, keys.size()) << "a repeat at the end " << i;
      EXPECT_NE(keys[i + 1].view, keys[i].view) << i;
    }
    EXPECT_EQ(keys[i].view.zoom, 1.0);
    EXPECT_FALSE(keys[i].view.aspect.has_value());
  }
}

}  // namespace

TEST(FollowPerson, VisibleRunsSplitAtGapsAndSnapToCuts) {
  FollowPath p;
  for (std::int64_t t : {1000, 1200, 1500, 2000, 2100}) p.points.push_back({t, face_at(0.5f, 0.5f)});
  EXPECT_EQ(follow::visible_runs(&p, 0, 5000), (std::vector<follow::VisibleRun>{{1000, 1500}, {2000, 2100}}));
  p.cuts = {800, 1750, 2350};
  // 1000 snaps back to 800, 1500 on to 1750; 2000 to 1750 (nearest before the end), 2100 to 2350.
  EXPECT_EQ(follow::visible_runs(&p, 0, 5000), (std::vector<follow::VisibleRun>{{800, 1750}, {1750, 2350}}));
  EXPECT_EQ(follow::visible_runs(&p, 1600, 2200), (std::vector<follow::VisibleRun>{{1600, 1750}, {1750, 2200}}));
  EXPECT_TRUE(follow::visible_runs(nullptr, 0, 5000).empty());
}

TEST(FollowPerson, BoxAtHoldsSwitchesAtCutsAndInterpolates) {
  std::vector<pipeline::faces::PathPoint> pts{{0, {0, 0, 0.1f, 0.1f}}, {1000, {0.5f, 0.2f, 0.1f, 0.1f}}};
  EXPECT_EQ(follow::box_at({}, 5, {}, nullptr), std::nullopt);
  EXPECT_EQ(follow::box_at(pts, -50, {}, nullptr)->x, 0.0f);
  EXPECT_EQ(follow::box_at(pts, 2000, {}, nullptr)->x, 0.5f);
  EXPECT_FLOAT_EQ(follow::box_at(pts, 250, {}, nullptr)->x, 0.125f);
  EXPECT_FLOAT_EQ(follow::box_at(pts, 250, {}, nullptr)->y, 0.05f);
  // A path cut at 600 switches boxes there; a camera cut at 300 wins over it.
  const std::vector<std::int64_t> cuts{600};
  EXPECT_EQ(follow::box_at(pts, 599, cuts, nullptr)->x, 0.0f);
  EXPECT_EQ(follow::box_at(pts, 600, cuts, nullptr)->x, 0.5f);
  const std::vector<std::int64_t> camera{300};
  EXPECT_EQ(follow::box_at(pts, 400, cuts, &camera)->x, 0.5f);
  EXPECT_EQ(follow::box_at(pts, 299, cuts, &camera)->x, 0.0f);
}

TEST(FollowPerson, KeyWriterClampsAndTurnsRepeatsIntoHolds) {
  follow::KeyWriter w{kW, kH, follow::crop_size(kPortrait, kW, kH), {}, {}};
  EXPECT_DOUBLE_EQ(w.crop.w, 607.5);
  w.push_key(0, 0, 540, true);  // far left: clamped to half the crop
  ASSERT_EQ(w.keys.size(), 1u);
  EXPECT_DOUBLE_EQ(w.keys[0].view.cx, 0.5 * 607.5 / 1920);
  EXPECT_DOUBLE_EQ(w.keys[0].view.cy, 0.5);  // a crop as high as the source stays centred
  w.push_key(250, 10, 100, true);
  w.push_key(500, 10, 900, true);
  EXPECT_EQ(w.keys.size(), 1u);
  w.push_key(750, 960, 540, false);
  ASSERT_EQ(w.keys.size(), 3u);
  EXPECT_EQ(w.keys[1].t_ms, 500);  // the hold ends where the last repeat was
  EXPECT_EQ(w.keys[1].view, w.keys[0].view);
  EXPECT_EQ(w.keys[1].ease, Ease::Linear);
  EXPECT_EQ(w.keys[2].ease, Ease::None);
  EXPECT_DOUBLE_EQ(w.keys[2].view.cx, 0.5);
}

TEST(FollowPerson, NoPathsGiveNoKeys) {
  EXPECT_TRUE(follow::follow_person({}, 1, 0, 5000, kPortrait, kW, kH).empty());
  const auto segs = follow::follow_segments({}, 1, 0, 5000);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_FALSE(segs[0].who.has_value());
}

TEST(FollowPerson, StillFaceInsideTheDeadZoneGivesOneKey) {
  // Wobbles 50 px: inside the 60.75 px dead zone of a 9:16 crop.
  auto p = path(1, 0, 6000, [](std::int64_t t) { return face_at(0.4f + (t / 125 % 2) * 50.0f / 1920, 0.5f); });
  const auto keys = follow::follow_person({p}, 1, 0, 6000, kPortrait, kW, kH);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].t_ms, 0);
  EXPECT_EQ(keys[0].ease, Ease::Linear);
  EXPECT_NEAR(keys[0].view.cx, 0.4, 1e-6);
}

TEST(FollowPerson, MoveBeyondTheDeadZoneGlidesUntilTheFaceSettles) {
  // The face slides 200 px right between 2000 and 3000 ms, then stays.
  auto p = path(1, 0, 6000, [](std::int64_t t) {
    const double f = std::clamp((t - 2000) / 1000.0, 0.0, 1.0);
    return face_at(static_cast<float>((760 + 200 * f) / 1920), 0.5f);
  });
  const auto keys = follow::follow_person({p}, 1, 0, 6000, kPortrait, kW, kH);
  expect_well_formed(keys);
  // Start key, hold copy, then a key on every grid step from the first one
  // beyond 60.75 px until the face stops moving.
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(keys[0].t_ms, 0);
  EXPECT_EQ(keys[1].view, keys[0].view);
  EXPECT_EQ(keys[1].t_ms, 2250);
  EXPECT_EQ(keys[2].t_ms, 2500);  // 100 px out: the glide starts
  std::int64_t t = 2500;
  for (std::size_t i = 2; i < keys.size(); ++i, t += 250) EXPECT_EQ(keys[i].t_ms, t);
  EXPECT_NEAR(keys.back().view.cx * 1920, 960, 1e-3);
  EXPECT_LE(keys.back().t_ms, 3250);
}

TEST(FollowPerson, CropAsWideAsTheSourceOnlyMovesVertically) {
  auto p = path(1, 0, 4000, [](std::int64_t t) { return face_at(t < 2000 ? 0.2f : 0.8f, t < 2000 ? 0.3f : 0.6f); });
  const auto keys = follow::follow_person({p}, 1, 0, 4000, 3.0, kW, kH);
  ASSERT_GE(keys.size(), 2u);
  for (const auto& k : keys) EXPECT_EQ(k.view.cx, 0.5);
  EXPECT_NE(keys.front().view.cy, keys.back().view.cy);
}

TEST(FollowPerson, GridTimeInAGapIsNotCovered) {
  // Points every 125 ms, except a 400 ms gap from 1875 to 2275 where the face jumps.
  FollowPath p = still(1, 0, 1875, 0.3f, 0.5f);
  FollowPath after = still(1, 2275, 5000, 0.7f, 0.5f);
  p.points.insert(p.points.end(), after.points.begin(), after.points.end());
  const auto keys = follow::follow_person({p}, 1, 0, 5000, kPortrait, kW, kH);
  expect_well_formed(keys);
  // 2000 and 2250 are not covered: the camera holds; 2500 moves.
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[1].t_ms, 2250);
  EXPECT_EQ(keys[1].view, keys[0].view);
  EXPECT_EQ(keys[2].t_ms, 2500);
  EXPECT_NEAR(keys[2].view.cx, 0.7, 1e-6);
}

TEST(FollowPerson, PathCutReplacesTheGridKeyWithACut) {
  auto p = path(1, 1000, 4000, [](std::int64_t t) { return face_at(t < 1100 ? 0.3f : 0.7f, 0.5f); });
  p.cuts = {1100};
  const auto keys = follow::follow_person({p}, 1, 1000, 4000, kPortrait, kW, kH);
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys[0].t_ms, 1000);
  EXPECT_EQ(keys[1].t_ms, 1100);
  EXPECT_EQ(keys[1].ease, Ease::None);
  EXPECT_NEAR(keys[1].view.cx, 0.7, 1e-6);
  EXPECT_EQ(keys.size(), 2u);
}

// Sampled every 125 ms, the first point of a close-up (at 1250) shows the
// picture from the camera cut 30 ms later (at 1280): the camera stays on the
// wide shot's face up to the cut, then cuts, with no glide before it.
TEST(FollowPerson, ThePointJustBeforeACutShowsTheNewShot) {
  auto p = path(1, 0, 3000, [](std::int64_t t) { return face_at(t < 1250 ? 0.2f : 0.5f, 0.5f); });
  p.cuts = p.camera_cuts = {1280};
  const auto& pts = p.points;
  EXPECT_FLOAT_EQ(follow::box_at(pts, 1240, p.cuts, &p.camera_cuts)->x, 0.15f);
  EXPECT_FLOAT_EQ(follow::box_at(pts, 1240, p.cuts, nullptr)->x, 0.15f);
  EXPECT_FLOAT_EQ(follow::box_at(pts, 1280, p.cuts, &p.camera_cuts)->x, 0.45f);
  // A cut more than half a step after the point is the next step's: the box between is interpolated.
  const std::vector<std::int64_t> later{1320};
  EXPECT_FLOAT_EQ(follow::box_at(pts, 1200, later, nullptr)->x, 0.15f + 0.3f * 75.0f / 125.0f);

  const auto keys = follow::follow_person({p}, 1, 0, 3000, kPortrait, kW, kH);
  expect_well_formed(keys);
  for (const auto& k : keys) {
    if (k.t_ms < 1280) EXPECT_NEAR(k.view.cx, 0.2, 1e-6) << k.t_ms;
    else EXPECT_NEAR(k.view.cx, 0.5, 1e-6) << k.t_ms;
  }
  const auto cut = std::find_if(keys.begin(), keys.end(), [](const PlanKey& k) { return k.t_ms == 1280; });
  ASSERT_NE(cut, keys.end());
  EXPECT_EQ(cut->ease, Ease::None);
}

TEST(FollowPerson, AlternatingVisibilityWithoutCameraCutsCollapsesToOnePerson) {
  FollowPath target = still(1, 0, 1000, 0.3f, 0.5f);
  FollowPath t2 = still(1, 2000, 3000, 0.3f, 0.5f);
  target.points.insert(target.points.end(), t2.points.begin(), t2.points.end());
  // Runs end at the last point, so the other person's runs start where the target's end.
  FollowPath other = still(2, 1000, 2000, 0.7f, 0.5f);
  FollowPath o2 = still(2, 3000, 4000, 0.7f, 0.5f);
  other.points.insert(other.points.end(), o2.points.begin(), o2.points.end());
  const auto segs = follow::follow_segments({target, other}, 1, 0, 4000);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].who, std::optional<std::uint64_t>(2));
  EXPECT_EQ(segs[0].start_ms, 0);
  EXPECT_EQ(segs[0].end_ms, 4001);
  // A camera cut at 1000 ms keeps the first switch.
  other.camera_cuts = {1000};
  const auto cut = follow::follow_segments({target, other}, 1, 0, 4000);
  ASSERT_GE(cut.size(), 2u);
  EXPECT_EQ(cut[0].end_ms, 1000);
}

TEST(FollowPerson, CameraWaitsOnTheTargetsFirstBox) {
  const auto p = still(1, 2000, 6000, 0.7f, 0.4f);
  const auto keys = follow::follow_person({p}, 1, 0, 6000, kPortrait, kW, kH);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].t_ms, 0);
  EXPECT_NEAR(keys[0].view.cx, 0.7, 1e-6);
}

TEST(FollowPerson, UnknownTargetShowsOthersAsTheyAppear) {
  const auto a = still(2, 0, 3000, 0.3f, 0.5f);
  const auto b = still(3, 3000, 6000, 0.7f, 0.5f);
  auto b_cut = b;
  b_cut.camera_cuts = {3000};
  const auto keys = follow::follow_person({a, b_cut}, 9, 0, 6000, kPortrait, kW, kH);
  ASSERT_GE(keys.size(), 2u);
  EXPECT_NEAR(keys.front().view.cx, 0.3, 1e-6);
  EXPECT_NEAR(keys.back().view.cx, 0.7, 1e-6);
  EXPECT_EQ(keys.back().ease, Ease::None);  // a hand-over cuts
  expect_well_formed(keys);
}

// Random walks: keys always ascend and never repeat a view except the hold copy.
TEST(FollowPerson, KeysAreWellFormedOnRandomPaths) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> step(-0.03f, 0.03f);
  for (int round = 0; round < 50; ++round) {
    std::vector<FollowPath> paths;
    for (std::uint64_t id = 1; id <= 3; ++id) {
      float x = 0.5f, y = 0.5f;
      FollowPath p;
      p.person_id = id;
      for (std::int64_t t = static_cast<std::int64_t>(rng() % 3000); t < 12000; t += 125 + (rng() % 10 == 0 ? 500 : 0)) {
        x = std::clamp(x + step(rng), 0.05f, 0.95f);
        y = std::clamp(y + step(rng), 0.05f, 0.95f);
        p.points.push_back({t, face_at(x, y)});
        if (rng() % 40 == 0) p.cuts.push_back(t + 60);
      }
      paths.push_back(p);
    }
    paths[0].camera_cuts = {4000, 8000};
    expect_well_formed(follow::follow_person(paths, 1 + rng() % 4, 1000, 11000, kPortrait, kW, kH));
  }
}
