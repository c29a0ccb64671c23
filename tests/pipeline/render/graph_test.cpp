/*
 * Builds small render plans in memory and compares the ffmpeg filter text, piece times and b-roll
 * sound entries derived from them, so what is checked is strings and numbers rather than rendered
 * pictures. Three helpers make the windows and b-roll, which go either inside a plan through
 * segment_layers or straight to crop_layers for a single piece. The expected strings depend on
 * exact rounding, label names and filter order, so a change to any of these in the graph code
 * shows up here.
 */
#include <gtest/gtest.h>

#include "pipeline/render/graph.hpp"

namespace {

using namespace pipeline::render;
using namespace domain::plan;

domain::plan::PlanWindow full_window() {
  domain::plan::PlanWindow w;
  // The frame is x, y, width and height as fractions of the output, here all of it. The view below
  // is centred at zoom 1, and without an aspect the crop takes the window's own shape.
  w.frame = {0, 0, 1, 1};
  w.src = {0.5, 0.5, 1, std::nullopt};
  return w;
}

domain::plan::PlanWindow window_at(double x, double y, double w, double h) {
  domain::plan::PlanWindow win = full_window();
  win.frame = {x, y, w, h};
  return win;
}

// The start and end are on the same clock as the segment's source times, not offsets into the
// b-roll file.
domain::plan::PlanBroll broll(std::string id, std::int64_t start, std::int64_t end, bool muted = false) {
  domain::plan::PlanBroll b;
  b.asset_id = std::move(id);
  b.dims = {640, 360};
  b.src_start_ms = start;
  b.src_end_ms = end;
  b.muted = muted;
  return b;
}

TEST(SegmentLayers, WholeFrameShortcutAndDuration) {
  domain::plan::RenderPlan plan;
  // The second segment starts and ends at 5000, so it still yields a piece but leaves the duration
  // at 2 s.
  plan.segments = {{1000, 3000, {full_window()}}, {5000, 5000, {full_window()}}};
  auto layers = graph::segment_layers(plan, 1080, 1920, 1080, 1920, 30, {}, {});
  ASSERT_EQ(layers.pieces.size(), 2u);
  EXPECT_EQ(layers.pieces[0].filter, "null,setsar=1");
  EXPECT_EQ(layers.pieces[0].start_s, 1.0);
  EXPECT_EQ(layers.pieces[0].end_s, 3.0);
  EXPECT_EQ(layers.duration_s, 2.0);  // the empty segment adds nothing
  // A 9:16 crop of a 720-px-high source is 720 * 9 / 16 = 405 wide, and its left edge (1280 - 405)
  // / 2 = 437.5 is rounded to 438.
  auto cropped = graph::segment_layers(plan, 1280, 720, 1080, 1920, 30, {}, {});
  EXPECT_EQ(cropped.pieces[0].filter, "crop=405:720:438:0,scale=1080:1920,setsar=1");
}

TEST(SegmentLayers, BrollEdgesCutPiecesUnlessTooClose) {
  std::vector<domain::plan::PlanWindow> windows{full_window(), window_at(0, 0, 1, 0.5)};
  windows[1].broll = broll("b", 2000, 4000);
  EXPECT_EQ(collect_window_cut_times(windows, 1000, 5000), (std::vector<std::int64_t>{2000, 4000}));
  domain::plan::RenderPlan plan;
  plan.segments = {{1000, 5000, windows}};
  BrollInputMap map{{"b", 1}};
  std::vector<BrollInput> inputs{{"/b.mp4", false, true}};
  auto layers = graph::segment_layers(plan, 1280, 720, 1080, 1920, 30, map, inputs);
  ASSERT_EQ(layers.pieces.size(), 3u);
  EXPECT_EQ(layers.pieces[1].start_s, 2.0);
  ASSERT_EQ(layers.broll_audio.size(), 1u);
  EXPECT_EQ(layers.broll_audio[0].input, 1u);
  // Sound is placed on the clip's clock: b-roll from 2000 in a segment from 1000 is heard at 1000.
  EXPECT_EQ(layers.broll_audio[0].at_ms, 1000);
  EXPECT_EQ(layers.broll_audio[0].offset_s, 0.0);
  EXPECT_EQ(layers.broll_audio[0].duration_s, 2.0);
  // The middle piece reads the b-roll's own input and ends its overlay on ":shortest=1".
  EXPECT_NE(layers.pieces[1].filter.find("[1:v]fps=30.000,settb=AVTB,trim=start=0.000:end=3.000"), std::string::npos);
  EXPECT_NE(layers.pieces[1].filter.find(":shortest=1"), std::string::npos);
  EXPECT_EQ(layers.pieces[0].filter.find("[1:v]"), std::string::npos);

  windows[1].broll = broll("b", 1100, 4950);  // both edges within 120 ms: no cut
  // The segment holds its own copy of the windows, so the changed b-roll reaches the plan only by
  // assigning again.
  plan.segments = {{1000, 5000, windows}};
  EXPECT_EQ(graph::segment_layers(plan, 1280, 720, 1080, 1920, 30, map, inputs).pieces.size(), 1u);
}

TEST(SegmentLayers, NoSoundFromMutedStillOrSilentBroll) {
  std::vector<domain::plan::PlanWindow> windows{full_window(), window_at(0, 0, 1, 0.5)};
  domain::plan::RenderPlan plan;
  BrollInputMap map{{"b", 1}};
  struct Case {
    bool muted;
    BrollInput input;
  } cases[] = {{true, {"/b.mp4", false, true}}, {false, {"/b.png", true, false}}, {false, {"/b.mp4", false, false}}};
  for (const auto& c : cases) {
    windows[1].broll = broll("b", 0, 2000, c.muted);
    plan.segments = {{0, 2000, windows}};
    auto layers = graph::segment_layers(plan, 1280, 720, 1080, 1920, 30, map, {c.input});
    EXPECT_TRUE(layers.broll_audio.empty());
    EXPECT_NE(layers.pieces[0].filter.find("[1:v]"), std::string::npos);
  }
  // An asset without an input shows the main video through the window's view.
  plan.segments = {{0, 2000, windows}};
  // The windows still carry the last case's b-roll, but the map is empty. The split has three
  // outputs: the black canvas and one for each of the two windows.
  auto unmapped = graph::segment_layers(plan, 1280, 720, 1080, 1920, 30, {}, {});
  EXPECT_EQ(unmapped.pieces[0].filter.find("[1:v]"), std::string::npos);
  EXPECT_NE(unmapped.pieces[0].filter.find("split=3"), std::string::npos);
}

TEST(CropLayers, SplitCanvasOverlaysAndFacecamGolden) {
  std::vector<domain::plan::PlanWindow> windows{window_at(0, 0, 1, 0.5), window_at(0, 0.5, 1, 0.5), window_at(0.05, 0.05, 1.0 / 3, 0.1)};
  windows[2].facecam = true;
  // Each half is 1080x960, so its crop is 720 * 1080 / 960 = 810 wide. The facecam frame is
  // 360x192 px, and its shorter side gives the 192-px square, masked to a circle of radius 96.
  auto text = graph::crop_layers(0, 0, 2000, windows, 1280, 720, 1080, 1920, 30, {});
  EXPECT_EQ(text,
            "split=4[exp0_s0][exp0_s1][exp0_s2][exp0_s3];[exp0_s0]scale=1080:1920,drawbox=x=0:y=0:w=iw:h=ih:c=black:t="
            "fill,setsar=1[exp0_b0];[exp0_s1]crop=810:720:235:0,scale=1080:960[exp0_w0];[exp0_b0][exp0_w0]overlay=x=0:"
            "y=0[exp0_b1];[exp0_s2]crop=810:720:235:0,scale=1080:960[exp0_w1];[exp0_b1][exp0_w1]overlay=x=0:y=960["
            "exp0_b2];[exp0_s3]crop=720:720:280:0,scale=192:192,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='"
            "255*clip(96-hypot(X-96,Y-96),0,1)'[exp0_w2];[exp0_b2][exp0_w2]overlay=x=54:y=96,setsar=1");
}

TEST(WindowBoxes, FacecamIsASquareAndBoxesStopAtTheEdge) {
  std::vector<domain::plan::PlanWindow> windows{full_window(), window_at(0, 0, 360.0 / 1080, 200.0 / 1920)};
  windows[1].facecam = true;
  auto text = graph::crop_layers(0, 0, 1000, windows, 1280, 720, 1080, 1920, 30, {});
  EXPECT_NE(text.find("a='255*clip(100-hypot(X-100,Y-100),0,1)'"), std::string::npos);
  std::vector<domain::plan::PlanWindow> over{window_at(0.9, 0.9, 0.5, 0.5)};
  // The window starts at 972.9 across and 1728.9 down, leaving about 108 by 192 px before the
  // edge, though its frame asks for half the canvas.
  auto edge = graph::crop_layers(0, 0, 1000, over, 1280, 720, 1081, 1921, 30, {});
  EXPECT_NE(edge.find("scale=108:192[exp0_w0]"), std::string::npos) << edge;
}

}  // namespace
