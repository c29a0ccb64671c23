// The render plan builder: pieces at b-roll edges, accepted inserts, the
// windows of each piece, the clip-wide tracks, and a byte-exact golden plan.
#include <gtest/gtest.h>

#include "follow_support.hpp"
#include "pipeline/plan/builder.hpp"
#include "pipeline/plan/follow/commands.hpp"
#include "pipeline/plan/follow/shots.hpp"
#include "pipeline/plan/segments.hpp"

namespace plan = pipeline::plan;
using domain::time_range::TimeRange;
using plan::BrollSpan;
using plan::PlanSubRange;
using store::clip::BrollInsert;
using namespace plan_test;

namespace {

store::clip::Clip clip_of(std::vector<store::clip::TimeRange> segments) {
  store::clip::Clip c;
  c.id = "c1";
  c.segments = std::move(segments);
  c.start_ms = c.segments.empty() ? 0 : c.segments.front().start_ms;
  c.end_ms = c.segments.empty() ? 0 : c.segments.back().end_ms;
  return c;
}

plan::PlanInputs inputs_for(std::string mode) {
  plan::PlanInputs in;
  in.layout.ratio = "9:16";
  in.layout.mode = std::move(mode);
  in.captions.enabled = false;
  in.source_w = 1920;
  in.source_h = 1080;
  in.out = {1080, 1920};
  in.broll_assets["b1"] = {{1280, 720}, false, true};
  in.broll_assets["pic"] = {{1, 1}, true, false};
  return in;
}

// A two-person talk cut between wide shots and close-ups. Each shot: its
// start, and where the astronaut (person 1) and the host (person 2) sit in it
// (a centre x, or below 0 when not in the shot). The paths break at every cut,
// which is a camera cut, as the face analysis gives them.
struct Shot {
  std::int64_t start_ms;
  float one_x, two_x;
};

std::vector<FollowPath> talk_paths(const std::vector<Shot>& shots, std::int64_t end_ms) {
  std::vector<FollowPath> paths;
  for (std::uint64_t person : {1u, 2u}) {
    FollowPath p;
    p.person_id = person;
    for (std::size_t i = 0; i < shots.size(); ++i) {
      const float x = person == 1 ? shots[i].one_x : shots[i].two_x;
      const std::int64_t to = i + 1 < shots.size() ? shots[i + 1].start_ms : end_ms;
      if (i > 0) {
        p.cuts.push_back(shots[i].start_ms);
        p.camera_cuts.push_back(shots[i].start_ms);
      }
      if (x < 0) continue;
      for (std::int64_t t = shots[i].start_ms; t < to; t += 125) p.points.push_back({t, face_at(x, 0.4f)});
    }
    paths.push_back(std::move(p));
  }
  return paths;
}

}  // namespace

TEST(PlanPieces, CutPointsKeepTheirDistance) {
  struct Case {
    std::vector<std::int64_t> edges;
    std::vector<std::int64_t> cuts;
  };
  const Case cases[] = {
      {{4000, 6000}, {4000, 6000}},
      {{9000, 9900}, {9000}},            // 100 ms before the end: no cut
      {{0, 2000}, {2000}},               // at the start: no cut
      {{200, 2000}, {2000}},             // 200 ms after the start: no cut
      {{4000, 4250, 6000}, {4000, 6000}},  // 250 ms after a cut: dropped
      {{6000, 4000, 4000}, {4000, 6000}},  // sorted, repeats dropped
      {{-5, 10000, 12000}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan::piece_cuts(0, 10000, c.edges), c.cuts);
}

TEST(PlanPieces, InsertsThatCanBeShown) {
  const std::vector<TimeRange> kept{{0, 10000}, {20000, 30000}};
  const std::map<std::string, plan::BrollAsset> assets{{"a", {}}, {"b", {}}};
  struct Case {
    std::vector<BrollInsert> inserts;
    std::vector<BrollSpan> spans;
  };
  const Case cases[] = {
      {{{"a", 1000, 799}}, {}},
      {{{"a", 1000, 800}}, {{"a", 1000, 1800}}},
      {{{"zz", 1000, 2000}}, {}},                   // unknown asset
      {{{"a", 15000, 2000}}, {}},                   // between ranges
      {{{"a", 9500, 2000}}, {}},                    // cut at the range end: 500 ms
      {{{"a", 29000, 5000}}, {{"a", 29000, 30000}}},
      {{{"a", 1000, -5}}, {}},
      // Overlaps: a later one starts at the earlier's end, or is dropped.
      {{{"b", 3000, 2000}, {"a", 1000, 2500}}, {{"a", 1000, 3500}, {"b", 3500, 5000}}},
      {{{"a", 1000, 3000}, {"b", 2000, 1500}}, {{"a", 1000, 4000}}},
      {{{"a", 1000, 3000}, {"b", 3500, 1000}}, {{"a", 1000, 4000}}},
      // Equal starts keep their order.
      {{{"b", 1000, 1000}, {"a", 1000, 3000}}, {{"b", 1000, 2000}, {"a", 2000, 4000}}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan::accept_broll(c.inserts, kept, assets), c.spans);
}

TEST(PlanPieces, PiecesAndTheirBroll) {
  EXPECT_EQ(plan::cut_pieces({{0, 10000}}, {{"a", 4000, 6000}}),
            (std::vector<PlanSubRange>{{0, 4000, false, 0}, {4000, 6000, true, 0}, {6000, 10000, false, 0}}));
  EXPECT_EQ(plan::cut_pieces({{0, 10000}, {500, 500}, {9000, 1000}}, {}), (std::vector<PlanSubRange>{{0, 10000, false, 0}}));
  // Ends 100 ms before the range: one b-roll piece to the end.
  EXPECT_EQ(plan::cut_pieces({{0, 10000}}, {{"a", 9000, 9900}}),
            (std::vector<PlanSubRange>{{0, 9000, false, 0}, {9000, 10000, true, 0}}));
  // Starts at the range start: the first piece shows it through its midpoint.
  EXPECT_EQ(plan::cut_pieces({{0, 10000}}, {{"a", 0, 2000}}),
            (std::vector<PlanSubRange>{{0, 2000, true, 0}, {2000, 10000, false, 0}}));
  // Back to back: one cut at the shared edge; a midpoint on a span's end is not in it.
  EXPECT_EQ(plan::cut_pieces({{0, 10000}}, {{"a", 2000, 4000}, {"b", 4000, 6000}}),
            (std::vector<PlanSubRange>{{0, 2000, false, 0}, {2000, 4000, true, 0}, {4000, 6000, true, 1},
                                       {6000, 10000, false, 0}}));
  EXPECT_EQ(plan::cut_pieces({{0, 4000}}, {{"a", 0, 2000}, {"b", 3000, 3900}}),
            (std::vector<PlanSubRange>{{0, 2000, true, 0}, {2000, 3000, false, 0}, {3000, 4000, true, 1}}));
}

TEST(PlanBuilder, NoKeptTimeGivesNoPlan) {
  const auto in = inputs_for("Follow");
  EXPECT_FALSE(plan::build_render_plan(clip_of({}), in).has_value());
  EXPECT_FALSE(plan::build_render_plan(clip_of({{500, 500}, {900, 100}}), in).has_value());
}

TEST(PlanBuilder, BrollPiecesSplitTheFrame) {
  auto in = inputs_for("Facecam");
  in.follow_paths = {still(1, 0, 10000, 0.3f, 0.5f)};
  auto clip = clip_of({{0, 10000}});
  clip.edit.broll = {{"pic", 4000, 2000}, {"missing", 7000, 2000}};
  const auto p = plan::build_render_plan(clip, in);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->segments.size(), 3u);
  EXPECT_EQ(p->segments[0].windows.size(), 2u);  // the facecam layout
  const auto& split = p->segments[1].windows;
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].frame, (domain::plan::NormRect{0, 0, 1, 0.5}));
  EXPECT_FALSE(split[0].facecam);
  ASSERT_TRUE(split[0].keys.has_value());  // the top half still follows its person
  EXPECT_EQ(split[1].frame, (domain::plan::NormRect{0, 0.5, 1, 0.5}));
  ASSERT_TRUE(split[1].broll.has_value());
  EXPECT_EQ(split[1].broll->media, domain::plan::BrollMedia::Image);
  EXPECT_EQ(split[1].broll->dims, (domain::plan::Dims{2, 2}));
  EXPECT_FALSE(split[1].broll->muted);
  EXPECT_EQ(split[1].broll->src_start_ms, 4000);
  EXPECT_EQ(split[1].broll->src_end_ms, 6000);
  EXPECT_FALSE(split[1].keys.has_value());
}

TEST(PlanBuilder, TracksSpanTheWholeClip) {
  auto in = inputs_for("Static");
  in.branding.watermark_path = "/logo.png";
  in.branding.x = 85;
  in.branding.y = 8;
  auto clip = clip_of({{0, 3000}, {5000, 6500}});
  struct Case {
    std::string effect;
    bool has_fx;
  };
  for (const auto& c : {Case{"", false}, Case{"original", false}, Case{"Original", true}, Case{"warm", true}}) {
    clip.edit.color_effect = c.effect;
    const auto p = plan::build_render_plan(clip, in).value();
    ASSERT_EQ(p.color_fx.size(), c.has_fx ? 1u : 0u) << c.effect;
    if (c.has_fx) EXPECT_EQ(p.color_fx[0], (domain::plan::PlanFx{0, 4500, c.effect}));
  }
  clip.edit.music_asset_id = "song";
  const auto p = plan::build_render_plan(clip, in).value();
  EXPECT_EQ(p.music, (std::vector<domain::plan::PlanMusic>{{"song", 0, 4500, 0, {}}}));
  EXPECT_EQ(p.watermarks, (std::vector<domain::plan::PlanWatermark>{{"/logo.png", 0, 4500, 0.85, 0.08, 12, 100}}));
  EXPECT_FALSE(p.caption.has_value());
  EXPECT_FALSE(p.censor.has_value());
  EXPECT_TRUE(p.texts.empty());
  EXPECT_TRUE(p.voice_volume.empty());
}

// The builder hands the page builder the snapped kept ranges and the silences,
// and makes a caption track over the whole clip only when pages come back.
TEST(PlanBuilder, CaptionsOnlyWithPages) {
  auto in = inputs_for("Static");
  in.silences = {{2900, 3300}};
  const auto clip = clip_of({{1000, 3000}, {3200, 4200}});
  std::vector<TimeRange> seen_ranges;
  // One page per word whose start lies in a kept range, on the clip timeline.
  in.caption_pages = [&](const pipeline::transcribe::Transcript& t, const std::vector<TimeRange>& kept,
                         const std::vector<pipeline::peaks::SilenceSpan>& silences) {
    seen_ranges = kept;
    EXPECT_EQ(silences.size(), 1u);
    std::vector<domain::plan::PlanPage> pages;
    std::int64_t offset = 0;
    for (const auto& r : kept) {
      for (const auto& seg : t.segments)
        for (const auto& w : seg.words)
          if (r.start_ms <= w.start_ms && w.start_ms < r.end_ms)
            pages.push_back({w.start_ms - r.start_ms + offset, w.end_ms - r.start_ms + offset,
                             {{w.word, w.start_ms - r.start_ms + offset, w.end_ms - r.start_ms + offset}}});
      offset += r.end_ms - r.start_ms;
    }
    return pages;
  };
  in.captions.enabled = true;
  EXPECT_FALSE(plan::build_render_plan(clip, in)->caption.has_value());  // no transcript
  pipeline::transcribe::Transcript t;
  t.segments.push_back({"far away", 9000, 9500, {{"far", 9000, 9200, 1}, {"away", 9200, 9500, 1}}});
  in.transcript = &t;
  EXPECT_FALSE(plan::build_render_plan(clip, in)->caption.has_value());  // no word inside
  // The join at 3000/3200 moves into the silence's middle, 3100.
  EXPECT_EQ(seen_ranges, (std::vector<TimeRange>{{1000, 3100}, {3100, 4200}}));
  t.segments.push_back({"hello", 1500, 2000, {{"hello", 1500, 2000, 1}}});
  const auto p = plan::build_render_plan(clip, in).value();
  ASSERT_TRUE(p.caption.has_value());
  EXPECT_EQ(p.caption->tl_start_ms, 0);
  EXPECT_EQ(p.caption->tl_end_ms, 3200);
  EXPECT_EQ(p.caption->x, in.captions.x);
  EXPECT_EQ(p.caption->y, in.captions.y);
  EXPECT_EQ(p.caption->size, in.captions.size);
  EXPECT_EQ(p.caption->style, in.captions.style);
  ASSERT_EQ(p.caption->pages.size(), 1u);
  EXPECT_EQ(p.caption->pages[0].words[0], (domain::plan::PlanWord{"hello", 500, 1000}));
  EXPECT_EQ(p.segments.front().src_end_ms, 3100);
  in.captions.enabled = false;
  EXPECT_FALSE(plan::build_render_plan(clip, in)->caption.has_value());
}

// The whole document of a split-screen clip with two persons, b-roll, music,
// an effect and a watermark, exactly as stored.
TEST(PlanBuilder, GoldenPlan) {
  auto in = inputs_for("Split");
  in.follow_paths = {still(1, 0, 20000, 0.25f, 0.4f), still(2, 0, 20000, 0.75f, 0.45f)};
  in.speaker_timeline = {{1000, 2}};
  in.branding.watermark_path = "/w.png";
  auto clip = clip_of({{1000, 5000}, {8000, 9000}});
  clip.edit.color_effect = "vivid";
  clip.edit.music_asset_id = "song";
  clip.edit.broll = {{"b1", 2000, 1500}};
  const auto p = plan::build_render_plan(clip, in);
  ASSERT_TRUE(p.has_value());
  // Person 2 talks most and takes the upper window; both views sit at the edge
  // that keeps a 1215-pixel crop inside the source.
  EXPECT_EQ(domain::plan::serialize_render_plan(*p).value(),
            R"({"ratio":"9:16","segments":[{"src_start_ms":1000,"src_end_ms":2000,"windows":[)"
            R"({"frame":{"x":0.0,"y":0.0,"w":1.0,"h":0.5},"facecam":false,"contain":false,"src":{"cx":0.68359375,"cy":0.5,"zoom":1.0,"aspect":null},"keys":[{"t_ms":1000,"view":{"cx":0.68359375,"cy":0.5,"zoom":1.0,"aspect":null},"ease":"linear"}],"broll":null},)"
            R"({"frame":{"x":0.0,"y":0.5,"w":1.0,"h":0.5},"facecam":false,"contain":false,"src":{"cx":0.31640625,"cy":0.5,"zoom":1.0,"aspect":null},"keys":[{"t_ms":1000,"view":{"cx":0.31640625,"cy":0.5,"zoom":1.0,"aspect":null},"ease":"linear"}],"broll":null}]},)"
            R"({"src_start_ms":2000,"src_end_ms":3500,"windows":[)"
            R"({"frame":{"x":0.0,"y":0.0,"w":1.0,"h":0.5},"facecam":false,"contain":false,"src":{"cx":0.68359375,"cy":0.5,"zoom":1.0,"aspect":null},"keys":[{"t_ms":2000,"view":{"cx":0.68359375,"cy":0.5,"zoom":1.0,"aspect":null},"ease":"linear"}],"broll":null},)"
            R"({"frame":{"x":0.0,"y":0.5,"w":1.0,"h":0.5},"facecam":false,"contain":false,"src":{"cx":0.5,"cy":0.5,"zoom":1.0,"aspect":null},"keys":null,)"
            R"("broll":{"asset_id":"b1","media":"footage","dims":{"w":1280,"h":720},"src_start_ms":2000,"src_end_ms":3500,"view":{"cx":0.5,"cy":0.5,"zoom":1.0,"aspect":null},"keys":null,"muted":true,"volume":[]}}]},)"
            R"({"src_start_ms":3500,"src_end_ms":5000,"windows":[)"
            R"({"frame":{"x":0.0,"y":0.0,"w":1.0,"h":0.5},"facecam":false,"contain":false,"src":{"cx":0.68359375,"cy":0.5,"zoom":1.0,"aspect":null},"keys":[{"t_ms":3500,"view":{"cx":0.68359375,"cy":0.5,"zoom":1.0,"aspect":null},"ease":"linear"}],"broll":null},)"
            R"({"frame":{"x":0.0,"y":0.5,"w":1.0,"h":0.5},"facecam":false,"contain":false,"src":{"cx":0.31640625,"cy":0.5,"zoom":1.0,"aspect":null},"keys":[{"t_ms":3500,"view":{"cx":0.31640625,"cy":0.5,"zoom":1.0,"aspect":null},"ease":"linear"}],"broll":null}]},)"
            R"({"src_start_ms":8000,"src_end_ms":9000,"windows":[)"
            R"({"frame":{"x":0.0,"y":0.0,"w":1.0,"h":0.5},"facecam":false,"contain":false,"src":{"cx":0.68359375,"cy":0.5,"zoom":1.0,"aspect":null},"keys":[{"t_ms":8000,"view":{"cx":0.68359375,"cy":0.5,"zoom":1.0,"aspect":null},"ease":"linear"}],"broll":null},)"
            R"({"frame":{"x":0.0,"y":0.5,"w":1.0,"h":0.5},"facecam":false,"contain":false,"src":{"cx":0.31640625,"cy":0.5,"zoom":1.0,"aspect":null},"keys":[{"t_ms":8000,"view":{"cx":0.31640625,"cy":0.5,"zoom":1.0,"aspect":null},"ease":"linear"}],"broll":null}]}],)"
            R"("color_fx":[{"tl_start_ms":0,"tl_end_ms":5000,"effect":"vivid"}],"texts":[],"caption":null,"censor":null,)"
            R"("music":[{"asset_id":"song","tl_start_ms":0,"tl_end_ms":5000,"song_offset_ms":0,"volume":[]}],"voice_volume":[],)"
            R"("watermarks":[{"path":"/w.png","tl_start_ms":0,"tl_end_ms":5000,"x":0.85,"y":0.08,"size":12,"opacity":100}]})");
}

// A piece flagged with b-roll whose asset is not in the table gets the plain layout.
TEST(PlanPieces, UnknownAssetFallsBackToTheLayout) {
  const auto in = inputs_for("Split");
  const std::vector<BrollSpan> spans{{"gone", 0, 2000}, {"b1", 2000, 4000}};
  const plan::SegmentContext ctx{&spans, &in, plan::LayoutMode::Split, 1080, 1920, 1920, 1080};
  const auto plain = plan::plan_segment({0, 2000, false, 0}, ctx);
  const auto flagged = plan::plan_segment({0, 2000, true, 0}, ctx);
  EXPECT_EQ(flagged, plain);
  EXPECT_EQ(flagged.windows.size(), 2u);
  const auto shown = plan::plan_segment({2000, 4000, true, 1}, ctx);
  ASSERT_EQ(shown.windows.size(), 2u);
  EXPECT_TRUE(shown.windows[1].broll.has_value());
  EXPECT_EQ(shown.src_start_ms, 2000);
  EXPECT_EQ(shown.src_end_ms, 4000);
}

// In Split, a close-up that shows one person fills the frame with that person
// instead of showing the same face in both windows; the wide shots keep both
// windows, each on the same person before and after the close-ups.
TEST(PlanBuilder, SplitGivesAShotOfOnePersonTheWholeFrame) {
  auto in = inputs_for("Split");
  in.follow_paths = talk_paths({{0, 0.21f, 0.8f}, {4000, 0.45f, -1}, {8000, 0.21f, 0.8f}, {12000, -1, 0.55f}}, 16000);
  // The host talks most over the clip, so she takes the upper window in both
  // wide shots, though the astronaut talks most up to the first close-up.
  in.speaker_timeline = {{0, 1}, {5000, 2}};
  const auto p = plan::build_render_plan(clip_of({{1000, 15000}}), in);
  ASSERT_TRUE(p.has_value());
  // Each segment's windows by the view centre each shows: the astronaut's
  // wide-shot crop stops at the left edge (0.316), the host's at the right (0.684).
  struct Expected {
    std::int64_t start_ms, end_ms;
    std::vector<double> cx;
  };
  const Expected expected[] = {
      {1000, 4000, {0.684, 0.316}},
      {4000, 8000, {0.45}},
      {8000, 12000, {0.684, 0.316}},
      {12000, 15000, {0.55}},
  };
  ASSERT_EQ(p->segments.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const auto& seg = p->segments[i];
    EXPECT_EQ(seg.src_start_ms, expected[i].start_ms);
    EXPECT_EQ(seg.src_end_ms, expected[i].end_ms);
    ASSERT_EQ(seg.windows.size(), expected[i].cx.size());
    if (seg.windows.size() == 1) EXPECT_EQ(seg.windows[0].frame, (domain::plan::NormRect{0, 0, 1, 1}));
    for (std::size_t w = 0; w < seg.windows.size(); ++w) {
      ASSERT_TRUE(seg.windows[w].keys.has_value());
      for (const auto& k : *seg.windows[w].keys) {
        if (k.t_ms < seg.src_end_ms) EXPECT_NEAR(k.view.cx, expected[i].cx[w], 1e-3) << "key at " << k.t_ms;
      }
    }
  }
  // A layout of one window is never cut at the shots.
  in.layout.mode = "Follow";
  EXPECT_EQ(plan::build_render_plan(clip_of({{1000, 15000}}), in)->segments.size(), 1u);
}

// The editor's Split preset over the same talk frames each shot as the clip's
// render plan does: the same cuts, one whole-frame window in each close-up,
// and every window's person and keys those of the plan's window.
TEST(PresetFollows, SplitInTheEditorFramesEachShotAsTheClipsPlan) {
  using pipeline::plan::FollowIntent;
  auto in = inputs_for("Split");
  in.follow_paths = talk_paths({{0, 0.21f, 0.8f}, {4000, 0.45f, -1}, {8000, 0.21f, 0.8f}, {12000, -1, 0.55f}}, 16000);
  in.speaker_timeline = {{0, 1}, {5000, 2}};
  const auto p = plan::build_render_plan(clip_of({{1000, 15000}}), in).value();
  const pipeline::plan::follow::FollowInputs follow_in{in.follow_paths, in.speaker_timeline};
  const std::vector<domain::plan::NormRect> split{{0, 0, 1, 0.5}, {0, 0.5, 1, 0.5}};
  const auto shots = pipeline::plan::follow::follow_preset(
      follow_in, {1000, 15000}, split, {FollowIntent::Subject, FollowIntent::Subject}, 1080, 1920, 1920, 1080);
  struct Expected {
    std::int64_t start_ms, end_ms;
    bool whole_frame;
    std::vector<std::uint64_t> persons;  // by window index
  };
  const Expected expected[] = {
      {1000, 4000, false, {2, 1}},
      {4000, 8000, true, {1}},
      {8000, 12000, false, {2, 1}},
      {12000, 15000, true, {2}},
  };
  ASSERT_EQ(shots.size(), std::size(expected));
  ASSERT_EQ(p.segments.size(), shots.size());
  for (std::size_t i = 0; i < shots.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& shot = shots[i];
    const auto& seg = p.segments[i];
    EXPECT_EQ(shot.start_ms, expected[i].start_ms);
    EXPECT_EQ(shot.end_ms, expected[i].end_ms);
    EXPECT_EQ(shot.start_ms, seg.src_start_ms);
    EXPECT_EQ(shot.end_ms, seg.src_end_ms);
    EXPECT_EQ(shot.whole_frame, expected[i].whole_frame);
    ASSERT_EQ(shot.follows.size(), expected[i].persons.size());
    ASSERT_EQ(seg.windows.size(), shot.follows.size());
    for (const auto& f : shot.follows) {
      ASSERT_LT(f.index, seg.windows.size());
      EXPECT_EQ(f.person_id, expected[i].persons[f.index]);
      EXPECT_EQ(seg.windows[f.index].keys, f.keys) << "window " << f.index;
    }
  }
  // A preset of one window is never cut at the shots.
  EXPECT_EQ(pipeline::plan::follow::follow_preset(follow_in, {1000, 15000}, {{0, 0, 1, 1}}, {FollowIntent::Speaker},
                                                  1080, 1920, 1920, 1080)
                .size(),
            1u);
}

TEST(PlanBuilder, AShotShowsOnePersonWhenOnlyThatOneIsSeenForHalfOfIt) {
  struct Case {
    const char* what;
    std::vector<FollowPath> paths;
    std::optional<std::uint64_t> alone;
  };
  const Case cases[] = {
      {"nobody", {}, std::nullopt},
      {"one person", {still(1, 0, 4000, 0.5f, 0.5f)}, 1u},
      {"two people", {still(1, 0, 4000, 0.3f, 0.5f), still(2, 0, 4000, 0.7f, 0.5f)}, std::nullopt},
      {"the other seen for a quarter", {still(1, 0, 4000, 0.3f, 0.5f), still(2, 3000, 4000, 0.7f, 0.5f)}, 1u},
      {"the only one seen for a quarter", {still(2, 3000, 4000, 0.7f, 0.5f)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pipeline::plan::follow::lone_person(c.paths, 0, 4000), c.alone);
  }
}
