// Speaker shots, window assignment and the follow orderings.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "follow_support.hpp"
#include "pipeline/plan/follow/order.hpp"
#include "pipeline/plan/follow/speaker.hpp"

namespace follow = pipeline::plan::follow;
namespace plan = pipeline::plan;
using follow::SpeakerShot;
using follow::SpeakerTimeline;
using plan::FollowIntent;
using domain::plan::NormRect;
using namespace plan_test;

namespace {
constexpr double kW = 1920, kH = 1080;
}

TEST(FollowOrder, WindowsRankByAreaThenIndex) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<NormRect> frames{{0, 0, 0.5, 0.5}, {0, 0, 1, 0.5}, {0, 0, 0, 1}, {0, 0, 1, 0.5}, {0, 0, -nan, 1}};
  std::vector<std::size_t> idx{0, 1, 2, 3, 4};
  std::stable_sort(idx.begin(), idx.end(), [&](auto a, auto b) { return follow::subject_window_order(a, b, frames); });
  // Equal areas: lower index first; zero area after every positive one; -NaN last.
  EXPECT_EQ(idx, (std::vector<std::size_t>{1, 3, 0, 2, 4}));
  EXPECT_FALSE(follow::subject_window_order(1, 1, frames));
}

TEST(FollowOrder, PersonsRankByTalkTimeThenFirstSighting) {
  const SpeakerTimeline timeline{{0, 1}, {4000, 2}};
  const auto talk = follow::talk_time(timeline, 10000);
  EXPECT_EQ(talk.at(1), 4000);
  EXPECT_EQ(talk.at(2), 6000);
  const auto a = still(1, 0, 500, 0.5f, 0.5f), b = still(2, 900, 1000, 0.5f, 0.5f);
  const auto silent_early = still(3, 100, 500, 0.5f, 0.5f), silent_late = still(4, 200, 500, 0.5f, 0.5f);
  EXPECT_TRUE(follow::person_priority_order(b, a, talk));
  EXPECT_FALSE(follow::person_priority_order(a, b, talk));
  EXPECT_TRUE(follow::person_priority_order(a, silent_early, talk));
  EXPECT_TRUE(follow::person_priority_order(silent_early, silent_late, talk));
  // Same talk and first sighting: neither ranks first, so a stable sort keeps person id order.
  const auto twin = still(5, 100, 500, 0.5f, 0.5f);
  EXPECT_FALSE(follow::person_priority_order(silent_early, twin, talk));
  EXPECT_FALSE(follow::person_priority_order(twin, silent_early, talk));
}

TEST(FollowSpeaker, DominantPerson) {
  const SpeakerTimeline timeline{{1000, 1}, {3000, 2}, {4000, 1}};
  EXPECT_EQ(follow::dominant_person(timeline, 0, 3500), 1u);   // the first entry reaches back
  EXPECT_EQ(follow::dominant_person(timeline, 2900, 4000), 2u);
  EXPECT_EQ(follow::dominant_person(timeline, 3000, 5000), 1u);  // 1000 each: the smaller id
  EXPECT_EQ(follow::dominant_person(timeline, 5000, 5000), 1u);
  EXPECT_EQ(follow::dominant_person({{0, 7}}, -5000, 99999), 7u);
}

TEST(FollowSpeaker, ShotsAndPieces) {
  auto p = still(1, 0, 20000, 0.5f, 0.5f);
  // A camera cut 200 ms after the start is skipped; 400 ms after is kept.
  p.camera_cuts = {10200, 10400};
  const SpeakerTimeline one{{0, 1}};
  EXPECT_EQ(follow::speaker_pieces({p}, one, 10000, 20000),
            (std::vector<SpeakerShot>{{10000, 10400, 1, true}, {10400, 20001, 1, true}}));
  // A turn 250 ms before the shot end does not split it.
  p.camera_cuts = {};
  EXPECT_EQ(follow::speaker_pieces({p}, {{0, 1}, {9751, 2}}, 0, 10000),
            (std::vector<SpeakerShot>{{0, 10001, 1, true}}));
  // Turns every second, A first, within one 6 s shot: one piece on B.
  SpeakerTimeline turns;
  for (int i = 0; i < 6; ++i) turns.push_back({i * 1000, i % 2 == 0 ? 1u : 2u});
  EXPECT_EQ(follow::speaker_pieces({p}, turns, 0, 5999), (std::vector<SpeakerShot>{{0, 6000, 2, true}}));
  EXPECT_TRUE(follow::speaker_pieces({p}, {}, 0, 5999).empty());
}

TEST(FollowSpeaker, CutsToEachSpeaker) {
  const auto a = still(1, 0, 10000, 0.3f, 0.5f), b = still(2, 0, 10000, 0.7f, 0.5f);
  EXPECT_TRUE(follow::follow_speaker({a, b}, {}, 0, 10000, 0.5625, kW, kH).empty());
  const auto keys = follow::follow_speaker({a, b}, {{0, 1}, {5000, 2}}, 0, 10000, 0.5625, kW, kH);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].t_ms, 0);
  EXPECT_NEAR(keys[0].view.cx, 0.3, 1e-6);
  EXPECT_EQ(keys[1].t_ms, 5000);
  EXPECT_NEAR(keys[1].view.cx, 0.7, 1e-6);
  EXPECT_EQ(keys[1].ease, domain::plan::Ease::None);
  // One entry gives the whole stretch to its person.
  const auto solo = follow::follow_speaker({a, b}, {{8000, 2}}, 0, 10000, 0.5625, kW, kH);
  ASSERT_EQ(solo.size(), 1u);
  EXPECT_NEAR(solo[0].view.cx, 0.7, 1e-6);
}

TEST(FollowSpeaker, FreshPerson) {
  const auto late = still(4, 3000, 4000, 0.5f, 0.5f), early = still(9, 1000, 4000, 0.5f, 0.5f);
  FollowPath empty;
  empty.person_id = 6;
  EXPECT_EQ(follow::pick_fresh_person({}, {}), std::nullopt);
  EXPECT_EQ(follow::pick_fresh_person({late, early}, {}), 9u);
  EXPECT_EQ(follow::pick_fresh_person({late, early}, {9}), 4u);
  EXPECT_EQ(follow::pick_fresh_person({late, early}, {9, 4}), 9u);
  EXPECT_EQ(follow::pick_fresh_person({late, early, empty}, {}), 6u);  // no points count as time 0
}

TEST(FollowSpeaker, WindowAssignment) {
  const auto a = still(1, 0, 10000, 0.3f, 0.5f), b = still(2, 500, 10000, 0.7f, 0.5f);
  const std::vector<NormRect> split{{0, 0, 1, 0.5}, {0, 0.5, 1, 0.5}};
  const std::vector<FollowIntent> subjects{FollowIntent::Subject, FollowIntent::Subject};
  // Equal talk times: the earlier-seen person gets the first (equal area, lower index) window.
  auto f = follow::plan_window_follows(split, subjects, {a, b}, {}, 0, 10000, 1080, 1920, kW, kH);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].index, 0u);
  EXPECT_EQ(f[0].person_id, 1u);
  EXPECT_EQ(f[1].person_id, 2u);
  // The most talkative person gets the lower index.
  f = follow::plan_window_follows(split, subjects, {a, b}, {{0, 1}, {2000, 2}}, 0, 10000, 1080, 1920, kW, kH);
  EXPECT_EQ(f[0].index, 0u);
  EXPECT_EQ(f[0].person_id, 2u);
  // Three subject windows, two persons: the smallest window has no follow.
  const std::vector<NormRect> three{{0, 0, 1, 0.5}, {0, 0.5, 0.5, 0.5}, {0.5, 0.5, 0.5, 0.5}};
  f = follow::plan_window_follows(three, {FollowIntent::Subject, FollowIntent::Subject, FollowIntent::Subject}, {a, b},
                                  {}, 0, 10000, 1080, 1920, kW, kH);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].index, 0u);
  EXPECT_EQ(f[1].index, 1u);
  // Subjects first, then speakers by index; fixed windows and missing intents get nothing.
  f = follow::plan_window_follows(three, {FollowIntent::Speaker, FollowIntent::Fixed, FollowIntent::Subject}, {a, b},
                                  {{0, 2}}, 0, 10000, 1080, 1920, kW, kH);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].index, 2u);
  EXPECT_EQ(f[1].index, 0u);
  EXPECT_EQ(f[1].person_id, std::nullopt);
  f = follow::plan_window_follows(three, {FollowIntent::Fixed}, {a, b}, {{0, 2}}, 0, 10000, 1080, 1920, kW, kH);
  EXPECT_TRUE(f.empty());
}

TEST(FollowSpeaker, LayoutWindowsTakeTheirKeysAndStartView) {
  const auto windows = plan::layout_windows(plan::LayoutMode::Facecam, 1080, 1920, kW, kH);
  // No paths: the windows as laid out.
  auto plain = follow::follow_layout_windows(windows, 1080, 1920, kW, kH, 0, 5000, {}, {});
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0], windows[0].window);
  EXPECT_EQ(plain[1], windows[1].window);
  // A speaker inset with an empty timeline keeps its centred view; the subject follows.
  const auto a = still(1, 0, 5000, 0.3f, 0.4f);
  auto out = follow::follow_layout_windows(windows, 1080, 1920, kW, kH, 0, 5000, {a}, {});
  ASSERT_TRUE(out[0].keys.has_value());
  EXPECT_EQ(out[0].src, out[0].keys->front().view);
  EXPECT_NEAR(out[0].src.cx, 0.3, 1e-6);
  EXPECT_FALSE(out[1].keys.has_value());
  EXPECT_TRUE(out[1].facecam);
  out = follow::follow_layout_windows(windows, 1080, 1920, kW, kH, 0, 5000, {a}, {{0, 1}});
  ASSERT_TRUE(out[1].keys.has_value());
  // The inset is square: its crop is 1080 × 1080, so the view centre is clamped to 0.28125 .. 0.71875.
  EXPECT_NEAR(out[1].src.cx, 0.3, 1e-6);
  EXPECT_EQ(out[1].src.cy, 0.5);
}
