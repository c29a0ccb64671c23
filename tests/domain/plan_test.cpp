// The render plan document: its compact form, what both readers accept and
// refuse (with the record layer's messages), and write-then-read over
// generated plans.
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "domain/plan.hpp"

namespace plan = domain::plan;

namespace {

// Holds the five keys that a plan object must have; caption, censor, voice_volume and watermarks
// are left out so that their defaults can be seen.
const std::string kEmptyPlan = R"({"ratio":"9:16","segments":[],"color_fx":[],"texts":[],"music":[]})";

// Gives a window that fills the whole frame with a centred view at zoom 1. Keys and b-roll stay
// absent, so tests add just the parts they are about.
domain::plan::PlanWindow full_window() {
  domain::plan::PlanWindow w;
  w.frame = {0, 0, 1, 1};
  w.src = {0.5, 0.5, 1, std::nullopt};
  return w;
}

// Returns "read" on success, so an input that is wrongly accepted shows up as a mismatch and the
// missing error is never touched.
std::string text_error(std::string_view text) {
  auto r = domain::plan::parse_render_plan(text);
  return r ? std::string("read") : r.error().text;
}

// Parses the text with nlohmann first, so the input must be valid JSON; a syntax error would throw
// here instead of being returned.
std::string value_error(std::string_view text) {
  auto r = domain::plan::render_plan_from_value(nlohmann::json::parse(text));
  return r ? std::string("read") : r.error().text;
}

}  // namespace

TEST(RenderPlanModel, MinimalPlanReadsWithDefaultsAndWritesEveryKey) {
  auto read = domain::plan::parse_render_plan(kEmptyPlan);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_FALSE(read->caption.has_value());
  EXPECT_FALSE(read->censor.has_value());
  EXPECT_TRUE(read->voice_volume.empty());
  EXPECT_TRUE(read->watermarks.empty());
  // Writing is not the reverse of leaving keys out: all nine keys appear, with null for absent
  // optionals and an empty array for empty lists.
  EXPECT_EQ(domain::plan::serialize_render_plan(*read).value(),
            R"({"ratio":"9:16","segments":[],"color_fx":[],"texts":[],"caption":null,"censor":null,)"
            R"("music":[],"voice_volume":[],"watermarks":[]})");
}

TEST(RenderPlanModel, WindowAndBrollWriteInTableOrderWithNulls) {
  domain::plan::RenderPlan p;
  p.ratio = "9:16";
  domain::plan::PlanSegment seg{0, 4000, {full_window()}};
  domain::plan::PlanWindow b = full_window();
  b.frame = {0, 0.5, 1, 0.5};
  // The empty braces for the view leave its defaults, which the expected text shows as centre 0.5,
  // 0.5 and zoom 1.0. The nullopt after it is the keys member, written as null.
  b.broll = domain::plan::PlanBroll{"a1", domain::plan::BrollMedia::Image, {640, 480}, 1000, 3000, {}, std::nullopt, true, {}};
  seg.windows.push_back(b);
  // Set on the first window alone; the second was built from a fresh full_window, so the expected
  // text shows keys both as a list and as null.
  seg.windows[0].keys = std::vector<domain::plan::PlanKey>{{0, {0.25, 0.5, 1.5, 1.0}, domain::plan::Ease::EaseInOut}};
  p.segments.push_back(seg);
  EXPECT_EQ(domain::plan::serialize_render_plan(p).value(),
            R"({"ratio":"9:16","segments":[{"src_start_ms":0,"src_end_ms":4000,"windows":[)"
            R"({"frame":{"x":0.0,"y":0.0,"w":1.0,"h":1.0},"facecam":false,"contain":false,)"
            R"("src":{"cx":0.5,"cy":0.5,"zoom":1.0,"aspect":null},)"
            R"("keys":[{"t_ms":0,"view":{"cx":0.25,"cy":0.5,"zoom":1.5,"aspect":1.0},"ease":"ease-in-out"}],"broll":null},)"
            R"({"frame":{"x":0.0,"y":0.5,"w":1.0,"h":0.5},"facecam":false,"contain":false,)"
            R"("src":{"cx":0.5,"cy":0.5,"zoom":1.0,"aspect":null},"keys":null,)"
            R"("broll":{"asset_id":"a1","media":"image","dims":{"w":640,"h":480},"src_start_ms":1000,"src_end_ms":3000,)"
            R"("view":{"cx":0.5,"cy":0.5,"zoom":1.0,"aspect":null},"keys":null,"muted":true,"volume":[]}}]}],)"
            R"("color_fx":[],"texts":[],"caption":null,"censor":null,"music":[],"voice_volume":[],"watermarks":[]})");
}

TEST(RenderPlanModel, DefaultsOfWindowsAndBroll) {
  // The unknown label holds a nested object and array, and the reader must skip all of it. The
  // view also lacks aspect, which is optional.
  auto w = json::record::read<domain::plan::PlanWindow>(
      R"({"frame":{"x":0,"y":0,"w":1,"h":1},"src":{"cx":0.5,"cy":0.5,"zoom":2},"label":{"any":[1,2]}})");
  ASSERT_TRUE(w.has_value()) << w.error().text;
  EXPECT_FALSE(w->facecam);
  EXPECT_FALSE(w->contain);
  EXPECT_FALSE(w->keys.has_value());
  EXPECT_FALSE(w->broll.has_value());
  EXPECT_EQ(w->src.zoom, 2.0);

  // An empty keys list is different from no keys: it must come back as a present, empty list.
  // Muted is left out and defaults to true, unlike the window flags, which default to false.
  auto b = json::record::read<domain::plan::PlanBroll>(
      R"({"asset_id":"x","media":"footage","dims":{"w":2,"h":2},"src_start_ms":0,"src_end_ms":1,)"
      R"("view":{"cx":0.5,"cy":0.5,"zoom":1},"keys":[]})");
  ASSERT_TRUE(b.has_value()) << b.error().text;
  EXPECT_TRUE(b->muted);
  EXPECT_TRUE(b->volume.empty());
  ASSERT_TRUE(b->keys.has_value());
  EXPECT_TRUE(b->keys->empty());

  // In the array form the two trailing members, muted and volume, may be missing, but keys before
  // them is given as null. The dims and view are arrays as well.
  auto seven = json::record::read<domain::plan::PlanBroll>(R"(["x","image",[2,2],0,1,[0.5,0.5,1,null],null])");
  ASSERT_TRUE(seven.has_value()) << seven.error().text;
  EXPECT_TRUE(seven->muted);

  // An enum value may also be written as an object with one key, the variant name, and null as its
  // content.
  auto ease = json::record::read<domain::plan::PlanKey>(R"({"t_ms":5,"view":[0.5,0.5,1,null],"ease":{"linear":null}})");
  ASSERT_TRUE(ease.has_value()) << ease.error().text;
  EXPECT_EQ(ease->ease, domain::plan::Ease::Linear);

  // Seven elements reach as far as music, the last required member; voice_volume and watermarks
  // then take their defaults.
  auto plan7 = domain::plan::parse_render_plan(R"(["1:1",[],[],[],null,null,[]])");
  ASSERT_TRUE(plan7.has_value()) << plan7.error().text;
  EXPECT_EQ(plan7->ratio, "1:1");
}

TEST(RenderPlanModel, ReaderErrorsFromText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // When several keys are missing, the first in declaration order is named: segments before music.
  // The window row has two elements but reports length 3, because contain at index 2 has a default
  // and src at index 3 does not. Variant names must match exactly, so "Linear" is refused.
  const Case cases[] = {
      {R"({"ratio":"a","ratio":"b","segments":[],"color_fx":[],"texts":[],"music":[]})", "duplicate field `ratio`"},
      {R"({"ratio":"a","segments":[],"color_fx":[],"texts":[]})", "missing field `music`"},
      {R"({"ratio":"a","color_fx":[],"texts":[]})", "missing field `segments`"},
      {R"(["a",[],[],[],null,null])", "invalid length 6, expected struct RenderPlan with 9 elements"},
      {R"({"ratio":"a","segments":[[0,1000]],"color_fx":[],"texts":[],"music":[]})",
       "invalid length 2, expected struct PlanSegment with 3 elements"},
      {R"({"ratio":"a","segments":[{"src_start_ms":1500.0,"src_end_ms":1,"windows":[]}],"color_fx":[],"texts":[],"music":[]})",
       "invalid type: floating point `1500.0`, expected i64"},
      {R"({"ratio":"a","segments":[{"src_start_ms":0,"src_end_ms":1,"windows":[[{"x":0,"y":0,"w":1,"h":1},false]]}],"color_fx":[],"texts":[],"music":[]})",
       "invalid length 3, expected struct PlanWindow with 6 elements"},
      {R"({"ratio":"a","segments":[{"src_start_ms":0,"src_end_ms":1,"windows":[{"frame":[0,0,1,1],"src":[0.5,0.5,1,null],"keys":[{"t_ms":0,"view":[0.5,0.5,1,null],"ease":"Linear"}]}]}],"color_fx":[],"texts":[],"music":[]})",
       "unknown variant `Linear`, expected one of `none`, `linear`, `ease-in`, `ease-out`, `ease-in-out`"},
      {R"({"ratio":"a","segments":[],"color_fx":[[0,5]],"texts":[],"music":[]})",
       "invalid length 2, expected struct PlanFx with 3 elements"},
      {R"({"ratio":"a","segments":[],"color_fx":[],"texts":[{"tl_start_ms":0,"tl_end_ms":1,"content":"","style":{"font":"A","weight":400,"color":"#fff"},"x":0.5,"y":0.5,"size":-1}],"music":[]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"ratio":"a","segments":[],"color_fx":[],"texts":[],"caption":{"tl_start_ms":0,"tl_end_ms":1,"x":0,"y":0,"size":1,"style":{"base":{"font":"A","weight":400,"color":"#fff"}},"pages":{}},"music":[]})",
       "invalid type: map, expected a sequence"},
      {R"({"ratio":"a","segments":[],"color_fx":[],"texts":[],"music":[{"asset_id":"s","tl_start_ms":0,"tl_end_ms":1,"song_offset_ms":0,"volume":[{"t_ms":0,"db":null}]}]})",
       "invalid type: null, expected f64"},
      {R"({"ratio":"a","segments":[],"color_fx":[],"texts":[],"music":[]} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    // The expected message need only occur somewhere in the error text, while the value errors in
    // the next test must match it whole.
    EXPECT_NE(text_error(c.text).find(c.error), std::string::npos) << c.text << "\n -> " << text_error(c.text);
  }
}

TEST(RenderPlanModel, ReaderErrorsFromValueCarryNoPlace) {
  EXPECT_EQ(value_error(R"({"ratio":"a","segments":[3],"color_fx":[],"texts":[],"music":[]})"),
            "invalid type: integer `3`, expected struct PlanSegment");
  EXPECT_EQ(value_error(R"({"ratio":"a","segments":null,"color_fx":[],"texts":[],"music":[]})"),
            "invalid type: null, expected a sequence");
  // An unknown top-level key, here version, does not stop a plan from being read.
  EXPECT_EQ(value_error(R"({"ratio":"a","segments":[],"color_fx":[],"texts":[],"music":[],"version":3})"), "read");
}

// Plans made from a seeded generator, with every optional part sometimes
// present, write and read back equal, and write again to the same text.
TEST(RenderPlanModel, WriteThenReadGeneratedPlans) {
  // The fixed seed makes a failing plan come up again on the next run. Every helper below draws
  // from this one generator, so an added or removed draw changes all the plans after it.
  std::mt19937_64 rng(42);
  auto num = [&] { return std::uniform_real_distribution<double>(-2, 2)(rng); };
  // The shift by 0 to 59 bits varies the size of the number and keeps its sign: a shift of 59
  // leaves values from -16 to 15, a shift of 0 the full 64-bit range.
  auto i64 = [&] { return static_cast<std::int64_t>(rng()) >> (rng() % 60); };
  auto flip = [&] { return rng() % 2 == 0; };
  auto view = [&] {
    domain::plan::SrcView v{num(), num(), num(), std::nullopt};
    if (flip()) v.aspect = num();
    return v;
  };
  auto keys = [&] {
    std::vector<domain::plan::PlanKey> out;
    // Makes zero to two keys. Their times are not sorted, and the remainder by 5 covers the five
    // ease variants.
    for (int i = rng() % 3; i > 0; --i) out.push_back({i64(), view(), static_cast<domain::plan::Ease>(rng() % 5)});
    return out;
  };
  for (int round = 0; round < 200; ++round) {
    domain::plan::RenderPlan p;
    // The second ratio has quotes that must be escaped and the two UTF-8 bytes of an accented
    // letter.
    p.ratio = flip() ? "9:16" : "weird \"ratio\" \xC3\xA9";
    for (int s = rng() % 3; s > 0; --s) {
      domain::plan::PlanSegment seg{i64(), i64(), {}};
      for (int w = 1 + rng() % 3; w > 0; --w) {
        domain::plan::PlanWindow win{{num(), num(), num(), num()}, flip(), flip(), view(), std::nullopt, std::nullopt};
        // The list may be empty, so present but empty and absent both occur and must not be
        // confused on the way back.
        if (flip()) win.keys = keys();
        if (flip()) {
          // The width keeps the low 32 bits of a draw, so it can be anything in the unsigned
          // 32-bit range.
          domain::plan::PlanBroll b{"asset", flip() ? domain::plan::BrollMedia::Image : domain::plan::BrollMedia::Footage,
                            {static_cast<std::uint32_t>(rng()), 7}, i64(), i64(), view(), std::nullopt, flip(),
                            {{i64(), num()}}};
          if (flip()) b.keys = keys();
          win.broll = b;
        }
        seg.windows.push_back(win);
      }
      p.segments.push_back(seg);
    }
    if (flip()) p.color_fx.push_back({i64(), i64(), "warm"});
    if (flip()) {
      // The content holds a line break, which JSON text must carry as an escape.
      domain::plan::PlanText t{i64(), i64(), "a\nb", {}, num(), num(), static_cast<std::uint32_t>(rng())};
      t.style.font = "Inter";
      t.style.weight = 700;
      if (flip()) t.style.fill_opacity = num();
      p.texts.push_back(t);
    }
    if (flip()) {
      domain::plan::PlanCaption c{0, i64(), num(), num(), 60, {}, {{0, 10, {{"hi,", 0, 5}, {"there", 5, 10}}}}};
      c.style.base.font = "Anton";
      // Sets an active part with nothing in it, which must still differ from no active part after
      // reading.
      if (flip()) c.style.active = domain::text_style::CaptionActive{};
      p.caption = c;
    }
    if (flip()) p.censor = domain::plan::PlanCensor{{{i64(), i64()}}, flip() ? std::optional<std::string>("bleep") : std::nullopt};
    if (flip()) p.music.push_back({"song", i64(), i64(), i64(), {{0, -6.5}, {1000, 0}}});
    if (flip()) p.voice_volume.push_back({i64(), num()});
    if (flip()) p.watermarks.push_back({"/logo.png", 0, i64(), num(), num(), 10, 80});

    auto text = domain::plan::serialize_render_plan(p);
    ASSERT_TRUE(text.has_value()) << text.error().text;
    auto back = domain::plan::parse_render_plan(*text);
    ASSERT_TRUE(back.has_value()) << back.error().text << "\n" << *text;
    // Doubles are compared exactly, so the writer must give enough digits to restore each one.
    EXPECT_EQ(*back, p) << *text;
    EXPECT_EQ(domain::plan::serialize_render_plan(*back).value(), *text);
    // The same text also goes through the value reader, which must build an equal plan.
    auto from_value = domain::plan::render_plan_from_value(nlohmann::json::parse(*text));
    ASSERT_TRUE(from_value.has_value()) << from_value.error().text;
    EXPECT_EQ(*from_value, p);
  }
}

TEST(RenderPlanModel, NonFiniteNumberIsRefusedRatherThanStoredUnreadable) {
  domain::plan::RenderPlan p;
  domain::plan::PlanSegment seg{0, 1000, {full_window()}};
  // JSON has no form for NaN. Written as null it could not be read back, since a null where a
  // number belongs is refused, so serializing has to fail.
  seg.windows[0].frame.w = std::numeric_limits<double>::quiet_NaN();
  p.segments.push_back(seg);
  EXPECT_FALSE(domain::plan::serialize_render_plan(p).has_value());
}

TEST(RenderPlanModel, ClipLengthIgnoresReversedSegments) {
  // The segments count 1000, 0 and 500 ms, which makes 1500. Adding the reversed one as minus 1000
  // would give 500.
  EXPECT_EQ(domain::plan::clip_length_ms({{0, 1000, {}}, {5000, 4000, {}}, {7000, 7500, {}}}), 1500);
}
