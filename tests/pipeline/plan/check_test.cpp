// Checks of a plan sent from outside: a full plan passes; each broken field
// is refused with its key and its name; media and lengths are judged against
// the video and the library.
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "pipeline/plan/check.hpp"

namespace plan = pipeline::plan;
namespace check = pipeline::plan::check;

namespace {

// Gives a window a centred view at zoom 1 with no aspect. Keys and b-roll stay unset, so a plan
// adds them only to the windows that need them.
domain::plan::PlanWindow window(domain::plan::NormRect frame) {
  domain::plan::PlanWindow w;
  w.frame = frame;
  w.src = {0.5, 0.5, 1, std::nullopt};
  return w;
}

// Two segments (4 s of clip) using every part of a plan.
domain::plan::RenderPlan full_plan() {
  // Returns a new plan on each call, so a case can spoil its own copy. The numbers depend on each
  // other: segments 1000–3000 and 5000–7000 add up to 4000 ms, and the tracks over the whole clip
  // end exactly there. An effect ending at 4001 is therefore one past the limit, and changing a
  // segment's length means changing the tracks and the cases below too.
  domain::plan::RenderPlan p;
  p.ratio = "9:16";
  auto top = window({0, 0, 1, 0.5});
  // Key times are source times, like the segment's own 1000–3000. Two keys are needed because the
  // infinite key case writes to the second one.
  top.keys = std::vector<domain::plan::PlanKey>{{1000, {0.3, 0.4, 2, 1.0}, domain::plan::Ease::Linear},
                                        {2000, {0.6, 0.4, 1, std::nullopt}, domain::plan::Ease::EaseInOut}};
  auto bottom = window({0, 0.5, 1, 0.5});
  // The id must be one that library() knows as b-roll. The second volume point is there for the
  // gain case, which raises it from 0 to 40 dB.
  bottom.broll = domain::plan::PlanBroll{"b1", domain::plan::BrollMedia::Footage, {1280, 720}, 1000, 2500, {0.5, 0.5, 1, std::nullopt},
                                 std::nullopt, false, {{0, -6}, {500, 0}}};
  p.segments = {{1000, 3000, {top, bottom}}, {5000, 7000, {window({0, 0, 1, 1})}}};
  p.color_fx = {{0, 4000, "vivid"}};
  domain::text_style::TextStyle style;
  style.font = "Inter";
  style.weight = 700;
  style.color = "#ffffff";
  // The outline and the box must be set, because cases below reach through them without testing
  // for a value first.
  style.outline = domain::text_style::TextOutline{0.08, "#000000"};
  style.shadow = domain::text_style::TextShadow{0.05, "#000000", 0.5};
  style.box = domain::text_style::TextBox{"#000000", 0.6, 0.3, 0.2, 0.2};
  p.texts = {{0, 2000, "Hello", style, 0.5, 0.2, 48}};
  p.caption = domain::plan::PlanCaption{0, 4000, 0.5, 0.8, 40, {style, std::nullopt},
                                {{0, 1500, {{"one", 0, 700}, {"two", 700, 1500}}}}};
  // The sound id is looked up only while there are spans, so the span here is what makes the
  // unknown sound case fail.
  p.censor = domain::plan::PlanCensor{{{800, 1200}}, std::string("s1")};
  p.music = {{"m1", 0, 4000, 0, {{0, -60}, {4000, 6}}}};
  p.voice_volume = {{0, 0}, {4000, -12}};
  p.watermarks = {{"/data/logos/a.png", 0, 4000, 0.9, 0.1, 12, 80}};
  return p;
}

// Flattens a result into one string so that a table can compare the key and all its parameters at
// once. Success gives "accepted"; a refusal gives the key, then " name=value" for each parameter
// in the order the error holds them, as in "error.export.tooLarge field=texts max=500".
std::string refusal(const error::Result<void>& r) {
  if (r) return "accepted";
  std::string text = r.error().msg.key;
  for (const auto& [name, value] : r.error().msg.params)
    text += " " + name + "=" + std::visit([](const auto& v) {
      // The branch has to be chosen at compile time: std::to_string takes no string, and
      // std::visit needs the same return type, here std::string, for every alternative.
      if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) return v;
      else return std::to_string(v);
    }, value);
  return text;
}

// Stands in for the video and the media library. B-roll and audio ids are kept apart, so "m1" is
// refused as b-roll and "b1" as music. The default 10 s video leaves room after the last segment,
// which ends at 7000.
check::Context library(std::int64_t video_ms = 10'000) {
  check::Context c;
  c.video_ms = video_ms;
  c.broll_known = [](std::string_view id) { return id == "b1"; };
  c.audio_known = [](std::string_view id) { return id == "m1" || id == "s1"; };
  c.watermark_known = [](std::string_view path) { return path == "/data/logos/a.png"; };
  return c;
}

}  // namespace

TEST(PlanCheck, AFullPlanPasses) {
  EXPECT_EQ(refusal(check::shape(full_plan())), "accepted");
  EXPECT_EQ(refusal(check::against(full_plan(), library())), "accepted");
  auto original = full_plan();
  // A ratio need not be two numbers: the word "none" passes as well, while "wide" and "9:0" are
  // refused below.
  original.ratio = "none";
  EXPECT_EQ(refusal(check::shape(original)), "accepted");
}

TEST(PlanCheck, BrokenFieldsAreRefusedByName) {
  // NaN compares false with everything, so a range test that only looks for values below or above
  // the limits would let it through. These cases pin that NaN and infinity are refused by field
  // name.
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    // Breaks one thing in an otherwise valid plan, so the refusal can only come from that change.
    // The expected text also pins the path to the field, including its indexes.
    std::function<void(domain::plan::RenderPlan&)> spoil;
    std::string expected;
  } cases[] = {
      {"no segments", [](auto& p) { p.segments.clear(); }, "error.export.noSegments"},
      {"inverted segment", [](auto& p) { p.segments[1].src_end_ms = 5000; }, "error.export.zeroDuration"},
      {"seven windows", [](auto& p) { p.segments[1].windows.resize(7, p.segments[1].windows[0]); },
       "error.export.noWindows"},
      {"negative start", [](auto& p) { p.segments[0].src_start_ms = -1; },
       "error.export.invalidPlan field=segments[0].src_start_ms"},
      {"ratio", [](auto& p) { p.ratio = "9:0"; }, "error.export.invalidPlan field=ratio"},
      {"ratio text", [](auto& p) { p.ratio = "wide"; }, "error.export.invalidPlan field=ratio"},
      {"nan frame", [nan](auto& p) { p.segments[0].windows[1].frame.y = nan; },
       "error.export.invalidPlan field=segments[0].windows[1].frame.y"},
      {"frame past the edge", [](auto& p) { p.segments[0].windows[1].frame.h = 0.6; },
       "error.export.invalidPlan field=segments[0].windows[1].frame.h"},
      {"empty frame", [](auto& p) { p.segments[1].windows[0].frame.w = 0; },
       "error.export.invalidPlan field=segments[1].windows[0].frame.w"},
      {"zoom", [](auto& p) { p.segments[0].windows[0].src.zoom = 9; },
       "error.export.invalidPlan field=segments[0].windows[0].src.zoom"},
      {"infinite key", [inf](auto& p) { (*p.segments[0].windows[0].keys)[1].view.cx = inf; },
       "error.export.invalidPlan field=segments[0].windows[0].keys[1].view.cx"},
      {"aspect", [](auto& p) { (*p.segments[0].windows[0].keys)[0].view.aspect = -1.0; },
       "error.export.invalidPlan field=segments[0].windows[0].keys[0].view.aspect"},
      {"broll dims", [](auto& p) { p.segments[0].windows[1].broll->dims.h = 0; },
       "error.export.invalidPlan field=segments[0].windows[1].broll.dims"},
      {"broll span", [](auto& p) { p.segments[0].windows[1].broll->src_end_ms = 900; },
       "error.export.invalidPlan field=segments[0].windows[1].broll.src_end_ms"},
      {"broll gain", [](auto& p) { p.segments[0].windows[1].broll->volume[1].db = 40; },
       "error.export.invalidPlan field=segments[0].windows[1].broll.volume[1].db"},
      {"effect past the clip", [](auto& p) { p.color_fx[0].tl_end_ms = 4001; },
       "error.export.invalidPlan field=color_fx[0].tl_end_ms"},
      {"text backwards", [](auto& p) { p.texts[0].tl_end_ms = -5; }, "error.export.invalidPlan field=texts[0].tl_end_ms"},
      {"text position", [nan](auto& p) { p.texts[0].x = nan; }, "error.export.invalidPlan field=texts[0].x"},
      {"text style", [inf](auto& p) { p.texts[0].style.outline->width = inf; },
       "error.export.invalidPlan field=texts[0].style.outline.width"},
      {"huge content", [](auto& p) { p.texts[0].content.assign(5000, 'a'); },
       "error.export.invalidPlan field=texts[0].content"},
      {"caption box", [](auto& p) { p.caption->style.base.box->opacity = 2; },
       "error.export.invalidPlan field=caption.style.base.box.opacity"},
      {"page past the clip", [](auto& p) { p.caption->pages[0].end_ms = 9000; },
       "error.export.invalidPlan field=caption.pages[0].end_ms"},
      {"censor span", [](auto& p) { p.censor->spans[0].tl_start_ms = -1; },
       "error.export.invalidPlan field=censor.spans[0].tl_start_ms"},
      {"song offset", [](auto& p) { p.music[0].song_offset_ms = -10; },
       "error.export.invalidPlan field=music[0].song_offset_ms"},
      {"voice gain", [inf](auto& p) { p.voice_volume[0].db = -inf; },
       "error.export.invalidPlan field=voice_volume[0].db"},
      {"watermark size", [](auto& p) { p.watermarks[0].size = 41; }, "error.export.invalidPlan field=watermarks[0].size"},
      {"watermark opacity", [](auto& p) { p.watermarks[0].opacity = 101; },
       "error.export.invalidPlan field=watermarks[0].opacity"},
      {"too many segments", [](auto& p) { p.segments.resize(501, p.segments[1]); },
       "error.export.tooLarge field=segments max=500"},
      {"too many texts", [](auto& p) { p.texts.resize(501, p.texts[0]); }, "error.export.tooLarge field=texts max=500"},
      {"too many points", [](auto& p) { p.voice_volume.resize(1001); },
       "error.export.tooLarge field=voice_volume max=1000"},
      {"too many keys in all", [](auto& p) {
         // Tests the limit on the sum of keys: six segments of 4000 keys make 24000, over 20000,
         // while the segment count stays far below 500. Five such segments would only reach 20000.
         auto keyed = p.segments[0];
         (*keyed.windows[0].keys).resize(4000, (*keyed.windows[0].keys)[0]);
         p.segments.assign(6, keyed);
       }, "error.export.tooLarge field=keys max=20000"},
      {"too many words on a page", [](auto& p) { p.caption->pages[0].words.resize(201); },
       "error.export.tooLarge field=caption.pages[0].words max=200"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that one case's damage can't hide behind another's.
    auto p = full_plan();
    c.spoil(p);
    EXPECT_EQ(refusal(check::shape(p)), c.expected) << c.what;
  }
}

// Covers what the plan alone can't tell: whether its segments fit the video and its media exist.
// The end is inclusive, so with the last segment ending at 7000 a 7000 ms video is accepted and a
// 6999 ms one is refused.
TEST(PlanCheck, SegmentsMustLieInsideTheVideoAndMediaInTheLibrary) {
  struct Case {
    const char* what;
    // Takes the context too, since the length cases shorten the video and leave the plan as it is.
    std::function<void(domain::plan::RenderPlan&, check::Context&)> spoil;
    std::string expected;
  } cases[] = {
      {"ends at the video's end", [](auto&, auto& c) { c.video_ms = 7000; }, "accepted"},
      {"ends past the video's end", [](auto&, auto& c) { c.video_ms = 6999; }, "error.export.outsideVideo"},
      {"unknown b-roll", [](auto& p, auto&) { p.segments[0].windows[1].broll->asset_id = "gone"; },
       "error.export.unknownMedia"},
      {"a song as b-roll", [](auto& p, auto&) { p.segments[0].windows[1].broll->asset_id = "m1"; },
       "error.export.unknownMedia"},
      {"unknown song", [](auto& p, auto&) { p.music[0].asset_id = "b1"; }, "error.export.unknownMedia"},
      {"unknown sound", [](auto& p, auto&) { p.censor->sfx_asset_id = "gone"; }, "error.export.unknownMedia"},
      {"sound without spans is not used", [](auto& p, auto&) {
         p.censor->sfx_asset_id = "gone";
         // Clearing the spans is what turns the same unknown id from a refusal into a pass, as no
         // sound would be played.
         p.censor->spans.clear();
       }, "accepted"},
      {"logo outside the folder", [](auto& p, auto&) { p.watermarks[0].path = "/etc/passwd.png"; },
       "error.export.unknownMedia"},
  };
  for (const auto& c : cases) {
    auto p = full_plan();
    // Also made per case, because the length cases change it and a shortened video would carry
    // over to the next ones.
    auto context = library();
    c.spoil(p, context);
    EXPECT_EQ(refusal(check::against(p, context)), c.expected) << c.what;
  }
}
