/*
 * Checks how the pipeline configuration, its sections, presets and time ranges are read from JSON
 * and written back, and what the editing-style helpers return. Input goes through read, which
 * takes JSON text, or from_value, which takes an already parsed Value; the outcome helpers reduce
 * a reading to a string that the tables compare with the exact message or with "ok". The two paths
 * can report the same input in different words, so some inputs are tested on both. Objects may
 * name their members in any order, while arrays give them by position. The tests share constant
 * strings and no mutable state, so they can run in any order.
 */
#include "domain/config_preset.hpp"
#include "domain/pipeline_config.hpp"
#include "domain/time_range.hpp"

#include <gtest/gtest.h>

#include "outcome_support.hpp"

#include <string>

namespace {

using namespace domain::pipeline_config;
using domain::config_preset::PresetConfig;
using domain::config_preset::SaveConfigPreset;
using domain::time_range::TimeRange;
using json::record::from_value;
using json::record::read;
using json::record::Value;
using json::record::write;
using records_test::text_outcome;
using records_test::value_outcome;

// Leaves out max_clips, so a configuration built from it is written with "max_clips":null.
const std::string kDetection = R"({"genre":"talk","clip_length":[15,60],"prompt":"p"})";
// Leaves out quality, so the layout section is written with "quality":"hd".
const std::string kLayout = R"({"ratio":"9:16","mode":"follow"})";

// A configuration object with the given extra members spliced in front.
std::string config_with(const std::string& members) {
  // The members text must be empty or end with its own comma, because "detection" follows it
  // directly. It comes first, so a section repeated in it is met again in the fixed part and
  // reported as a duplicate.
  return "{" + members + R"("detection":)" + kDetection + R"(,"captions":{},"layout":)" + kLayout + "}";
}

TEST(PipelineConfig, MissingSectionsTakeTheirDefaultsAndAreWrittenInOrder) {
  // The integer 0 in the range is accepted as a floating point number and is written back as 0.0.
  auto c = read<PipelineConfig>(config_with(R"("range":[0,95.5],)"));
  ASSERT_TRUE(c.has_value()) << c.error().text;
  EXPECT_EQ(c->branding, BrandingConfig{});
  EXPECT_FALSE(c->branding.watermark_path.has_value());
  EXPECT_EQ(c->editing_style, EditingStyleConfig{});
  EXPECT_EQ(c->model.provider, "local");
  EXPECT_EQ(c->model.model, "qwen3.5-9b");
  EXPECT_EQ(c->captions.style, domain::text_style::default_caption_style());
  auto text = write(*c);
  ASSERT_TRUE(text.has_value());
  // The whole text is compared, so key order and number form are part of the check. Absent
  // optionals of the sections appear as null, while the nested caption style drops its absent
  // parts: there is no fillOpacity or box key here.
  EXPECT_EQ(*text,
            R"({"range":[0.0,95.5],"detection":{"genre":"talk","clip_length":[15,60],"prompt":"p","max_clips":null},)"
            R"("captions":{"enabled":true,"x":0.5,"y":0.82,"size":50,"style":{"base":{"font":"Anton","weight":400,)"
            R"("uppercase":true,"color":"#ffffff","outline":{"width":0.06,"color":"#000000"},)"
            R"("shadow":{"offset":0.03,"color":"#000000","opacity":0.5},"tracking":0.01},"active":{"color":"#ffd60a"}}},)"
            R"("branding":{"watermark_path":null,"x":85.0,"y":8.0,"size":12,"opacity":100},)"
            R"("layout":{"ratio":"9:16","mode":"follow","quality":"hd"},)"
            R"("editing_style":{"enabled":true,"sfx":false,"music":"None","color_effect":"original",)"
            R"("color_effect_auto":false,"broll":false,"prompt":"","music_pool":[],"broll_pool":[]},)"
            R"("model":{"provider":"local","model":"qwen3.5-9b"}})");
}

TEST(PipelineConfig, ReadingTable) {
  // A section with a default may be missing, but null in its place is an error. In the array form
  // the first missing required element sets the reported length: with three elements, branding at
  // index 3 takes its default and layout at index 4 cannot, hence "invalid length 4". Five
  // elements are enough, since editing_style and model have defaults. A reversed range such as
  // [12,3] is read without complaint, and "Range" does not count as "range".
  const std::pair<std::string, std::string> cases[] = {
      {config_with(""), "missing field `range`"},
      {"{}", "missing field `range`"},
      {R"({"range":[0,1],"detection":)" + kDetection + "}", "missing field `captions`"},
      {config_with(R"("Range":[0,1],)"), "missing field `range`"},
      {config_with(R"("range":[0,1],"branding":null,)"), "invalid type: null, expected struct BrandingConfig"},
      {config_with(R"("range":[0,1],"editing_style":null,)"), "invalid type: null, expected struct EditingStyleConfig"},
      {config_with(R"("range":[0,1],"model":null,)"), "invalid type: null, expected struct ModelConfig"},
      {config_with(R"("range":[12,3],)"), "ok"},
      {config_with(R"("range":[0,"5"],)"), "invalid type: string \"5\", expected f64"},
      {config_with(R"("range":[0,1],"layout":)" + kLayout + ","), "duplicate field `layout`"},
      {config_with(R"("range":[0,1],"model":{"provider":null},)"), "invalid type: null, expected a string"},
      {R"([[0,1],)" + kDetection + R"(,{}])", "invalid length 4, expected struct PipelineConfig with 7 elements"},
      {R"([[0,1],)" + kDetection + R"(,{},{},)" + kLayout + "]", "ok"},
      {R"(null)", "invalid type: null, expected struct PipelineConfig"},
  };
  // The input is streamed on failure because the rows share one assertion.
  for (const auto& [text, outcome] : cases) EXPECT_EQ(text_outcome<PipelineConfig>(text), outcome) << text;
}

TEST(PipelineConfig, PresetsIgnoreARangeAndNeedAStructuredConfig) {
  auto p = read<PresetConfig>(config_with(R"("range":[0,1],)"));
  ASSERT_TRUE(p.has_value()) << p.error().text;
  // The range is accepted on reading as an ignored member, so its absence from the written text
  // shows that it was dropped, not stored.
  EXPECT_EQ(write(*p)->find("range"), std::string::npos);
  EXPECT_EQ(value_outcome<SaveConfigPreset>(R"({"name":"n","config":"text"})"),
            "invalid type: string \"text\", expected struct PresetConfig");
  // The configuration here has no range and is still valid for a preset, so the missing name is
  // the error reported.
  EXPECT_EQ(value_outcome<SaveConfigPreset>(R"({"config":)" + config_with("") + "}"), "missing field `name`");
  EXPECT_EQ(value_outcome<SaveConfigPreset>(R"(["n"])"), "invalid length 1, expected struct SaveConfigPreset with 2 elements");
  // The first array element of a preset is the detection section, since there is no range before
  // it; the empty object therefore fails on genre.
  EXPECT_EQ(value_outcome<PresetConfig>(R"([{}])"), "missing field `genre`");
  auto save = from_value<SaveConfigPreset>(Value::parse(R"({"name":"n","config":)" + config_with("") + "}"));
  ASSERT_TRUE(save.has_value()) << save.error().text;
  EXPECT_EQ(save->name, "n");
}

TEST(DetectionConfig, MaxClipsIsReadLeniently) {
  // Anything that is not a positive whole number becomes no value, not an error. Whole numbers
  // above the 32-bit range are capped: 5000000000 gives 4294967295, and so does 2 to the 64th
  // minus 1. One more than that no longer fits an unsigned 64-bit integer and gives no value. The
  // form counts too, so 8.0 and 1e1 are not taken as integers.
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {"8", 8}, {"0", std::nullopt}, {"-3", std::nullopt}, {"2.5", std::nullopt}, {"8.0", std::nullopt},
      {"1e1", std::nullopt}, {R"("8")", std::nullopt}, {"true", std::nullopt}, {"null", std::nullopt},
      {"[8]", std::nullopt}, {R"({"n":8})", std::nullopt}, {"5000000000", 4294967295u},
      {"18446744073709551615", 4294967295u}, {"18446744073709551616", std::nullopt},
  };
  // Each value goes through both readers, which must agree on the lenient result.
  for (const auto& [value, expected] : cases) {
    const std::string text = R"({"genre":"g","clip_length":[1,2],"prompt":"","max_clips":)" + value + "}";
    auto d = read<DetectionConfig>(text);
    ASSERT_TRUE(d.has_value()) << text << ": " << d.error().text;
    EXPECT_EQ(d->max_clips, expected) << value;
    auto v = from_value<DetectionConfig>(Value::parse(text));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->max_clips, expected) << value;
  }
  // With three elements the trailing max_clips is simply absent, which is not an error.
  auto absent = read<DetectionConfig>(R"(["g",[1,2],"p"])");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->max_clips.has_value());
  // Leniency covers the value alone; naming the key twice is still refused.
  EXPECT_EQ(text_outcome<DetectionConfig>(R"({"genre":"g","clip_length":[1,2],"prompt":"","max_clips":1,"max_clips":2})"),
            "duplicate field `max_clips`");
}

TEST(DetectionConfig, ClipLengthIsAPairOfWholeNumbers) {
  // Both numbers must be unsigned 32-bit integers, but their order is not checked, so [60,15]
  // reads. Given three numbers, the text reader takes two and then finds more input where the
  // array should end, which it reports as trailing characters.
  const std::pair<std::string, std::string> cases[] = {
      {"[15,60]", "ok"},
      {"[60,15]", "ok"},
      {"[15]", "invalid length 1, expected an array of length 2"},
      {"[15.0,60]", "invalid type: floating point `15.0`, expected u32"},
      {"[-1,60]", "invalid value: integer `-1`, expected u32"},
      {"[15,60,90]", "trailing characters"},
      {"15", "invalid type: integer `15`, expected an array of length 2"},
  };
  for (const auto& [pair, outcome] : cases) {
    EXPECT_EQ(text_outcome<DetectionConfig>(R"({"genre":"g","prompt":"","clip_length":)" + pair + "}"), outcome) << pair;
  }
  // The value reader has the parsed array at hand and can name its full length, so the same input
  // gives a different message.
  EXPECT_EQ(value_outcome<DetectionConfig>(R"({"genre":"g","prompt":"","clip_length":[15,60,90]})"),
            "invalid length 3, expected fewer elements in array");
}

TEST(LayoutConfig, QualityIsFullHdOnlyForTheExactText) {
  // The match is exact: a change of case or one trailing space is enough to fall back to "hd".
  // Unknown strings are not errors.
  const std::pair<std::string, std::string> cases[] = {
      {R"("full_hd")", "full_hd"}, {R"("FULL_HD")", "hd"}, {R"("fullhd")", "hd"}, {R"("")", "hd"},
      {R"("hd")", "hd"}, {R"("4k")", "hd"}, {R"("full_hd ")", "hd"},
  };
  for (const auto& [quality, written] : cases) {
    auto l = read<LayoutConfig>(R"({"ratio":"r","mode":"m","quality":)" + quality + "}");
    ASSERT_TRUE(l.has_value()) << quality;
    EXPECT_EQ(*write(l->quality), "\"" + written + "\"") << quality;
  }
  // The fallback applies to strings; null is a wrong type and is refused.
  EXPECT_EQ(text_outcome<LayoutConfig>(R"({"ratio":"r","mode":"m","quality":null})"),
            "invalid type: null, expected a string");
  EXPECT_EQ(read<LayoutConfig>(R"({"ratio":"","mode":""})")->quality, RenderQuality::Hd);
  // The second element, mode, is required, so one element is too few even though quality has a
  // default.
  EXPECT_EQ(text_outcome<LayoutConfig>(R"(["r"])"), "invalid length 1, expected struct LayoutConfig with 3 elements");
}

TEST(ModelConfig, EachKeyFallsBackToTheDefault) {
  using domain::model_config::ModelConfig;
  EXPECT_EQ(*read<ModelConfig>("{}"), ModelConfig{});
  EXPECT_EQ(*read<ModelConfig>("[]"), ModelConfig{});
  // A short array fills the members from the front, and the model name keeps its default.
  EXPECT_EQ(*read<ModelConfig>(R"(["openai"])"), (ModelConfig{"openai", "qwen3.5-9b"}));
  // An unknown key in an object is ignored, whereas the surplus third array element below is an
  // error.
  EXPECT_EQ(*read<ModelConfig>(R"({"provider":"openai","x":1})"), (ModelConfig{"openai", "qwen3.5-9b"}));
  EXPECT_EQ(value_outcome<ModelConfig>(R"(["a","b","c"])"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(value_outcome<ModelConfig>(R"({"provider":null})"), "invalid type: null, expected a string");
  EXPECT_EQ(value_outcome<ModelConfig>(R"("local")"), "invalid type: string \"local\", expected struct ModelConfig");
  EXPECT_EQ(*write(ModelConfig{}), R"({"provider":"local","model":"qwen3.5-9b"})");
}

TEST(TimeRange, ReadsBothFormsAndKeepsOrderAndSign) {
  EXPECT_EQ(*read<TimeRange>("[1000,2000]"), (TimeRange{1000, 2000}));
  // Members are matched by name, so end_ms may come first.
  EXPECT_EQ(*read<TimeRange>(R"({"end_ms":2000,"start_ms":1000})"), (TimeRange{1000, 2000}));
  // Neither a negative time nor an end before the start is corrected or refused; both must survive
  // reading and writing.
  EXPECT_EQ(*read<TimeRange>("[-5,-9]"), (TimeRange{-5, -9}));
  EXPECT_EQ(*write(TimeRange{-5, -9}), R"({"start_ms":-5,"end_ms":-9})");
  // The last row is 2 to the 63rd, one more than the largest signed 64-bit integer, so it is
  // reported as a bad value, while 1.5 is reported as a bad type.
  const std::pair<std::string, std::string> cases[] = {
      {"[1000]", "invalid length 1, expected struct TimeRange with 2 elements"},
      {R"({"start_ms":1})", "missing field `end_ms`"},
      {R"({"start_ms":1.5,"end_ms":2})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"start_ms":9223372036854775808,"end_ms":2})", "invalid value: integer `9223372036854775808`, expected i64"},
  };
  for (const auto& [text, outcome] : cases) EXPECT_EQ(text_outcome<TimeRange>(text), outcome) << text;
  // Array and object forms may be mixed within one list; writing turns both into objects.
  auto list = read<std::vector<TimeRange>>(R"([[1,2],{"start_ms":3,"end_ms":4}])");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*write(*list), R"([{"start_ms":1,"end_ms":2},{"start_ms":3,"end_ms":4}])");
  EXPECT_EQ(value_outcome<std::vector<TimeRange>>("null"), "invalid type: null, expected a sequence");
  EXPECT_EQ(*from_value<TimeRange>(Value::parse("[7,8]")), (TimeRange{7, 8}));
}

TEST(Sections, EmptyObjectAndEmptyArrayGiveTheDefaults) {
  EXPECT_EQ(*read<CaptionConfig>("{}"), CaptionConfig{});
  EXPECT_EQ(*read<CaptionConfig>("[]"), CaptionConfig{});
  EXPECT_EQ(*read<BrandingConfig>("{}"), BrandingConfig{});
  EXPECT_EQ(*read<BrandingConfig>("[]"), BrandingConfig{});
  EXPECT_EQ(*read<EditingStyleConfig>("{}"), EditingStyleConfig{});
  EXPECT_EQ(*read<EditingStyleConfig>("[]"), EditingStyleConfig{});
  // The single element sets enabled, the first member, and the others keep their defaults, the
  // same result as naming enabled in an object.
  auto off = read<CaptionConfig>("[false]");
  ASSERT_TRUE(off.has_value());
  CaptionConfig expected;
  expected.enabled = false;
  EXPECT_EQ(*off, expected);
  EXPECT_EQ(*read<CaptionConfig>(R"({"enabled":false})"), expected);
  EXPECT_EQ(*write(EditingStyleConfig{}),
            R"({"enabled":true,"sfx":false,"music":"None","color_effect":"original","color_effect_auto":false,)"
            R"("broll":false,"prompt":"","music_pool":[],"broll_pool":[]})");
}

TEST(Sections, ReadingTable) {
  // A caption section has five members, so the final 1 is one element too many. The first five are
  // valid, which leaves the surplus as the sole error.
  const std::string kSixCaptionValues = R"([true,0.5,0.5,50,[{"font":"A","weight":1,"color":"c"},null],1])";
  const std::pair<std::string, std::string> captions[] = {
      {R"({"size":12.5})", "invalid type: floating point `12.5`, expected u32"},
      {R"({"size":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"size":12.0})", "invalid type: floating point `12.0`, expected u32"},
      {R"({"x":1,"x":2})", "duplicate field `x`"},
      {kSixCaptionValues, "trailing characters"},
      {"true", "invalid type: boolean `true`, expected struct CaptionConfig"},
      {R"({"style":null})", "invalid type: null, expected struct CaptionStyle"},
  };
  for (const auto& [text, outcome] : captions) EXPECT_EQ(text_outcome<CaptionConfig>(text), outcome) << text;
  EXPECT_EQ(value_outcome<CaptionConfig>(kSixCaptionValues), "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(text_outcome<BrandingConfig>(R"({"watermark_path":5})"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(text_outcome<BrandingConfig>(R"("x")"), "invalid type: string \"x\", expected struct BrandingConfig");
  EXPECT_EQ(text_outcome<EditingStyleConfig>("1"), "invalid type: integer `1`, expected struct EditingStyleConfig");
  // The input ends after the comma, where another array element must start.
  EXPECT_EQ(text_outcome<EditingStyleConfig>(R"({"music_pool":[1,)"), "EOF while parsing a value");

  auto branding = read<BrandingConfig>(R"({"watermark_path":null,"x":1,"unknown":[1]})");
  ASSERT_TRUE(branding.has_value());
  EXPECT_EQ(*write(*branding), R"({"watermark_path":null,"x":1.0,"y":8.0,"size":12,"opacity":100})");
  // Pools are read leniently: elements that are not strings are dropped, so ["a",3,null,"b"] keeps
  // a and b, and a pool that is not an array becomes empty.
  auto pools = read<EditingStyleConfig>(R"({"music_pool":["a",3,null,"b"],"broll_pool":"a"})");
  ASSERT_TRUE(pools.has_value());
  EXPECT_EQ(pools->music_pool, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(pools->broll_pool.empty());
  EXPECT_TRUE(read<EditingStyleConfig>(R"({"broll_pool":{"a":1}})")->broll_pool.empty());
}

TEST(EditingStyle, ValuesThatCarryAMeaning) {
  // Letter case is ignored but spaces are not trimmed: "NONE" means None, while "auto " with its
  // trailing space matches neither word and gives NoSong, as does the empty string.
  EXPECT_EQ(music_mode("None"), MusicMode::None);
  EXPECT_EQ(music_mode("NONE"), MusicMode::None);
  EXPECT_EQ(music_mode("Auto"), MusicMode::Auto);
  EXPECT_EQ(music_mode("auto "), MusicMode::NoSong);
  EXPECT_EQ(music_mode(""), MusicMode::NoSong);
  EXPECT_TRUE(is_blank_prompt(""));
  // Blank covers Unicode spaces as well as ASCII ones: the last two characters are the no-break
  // space and the ideographic space.
  EXPECT_TRUE(is_blank_prompt(" \t\n\u00a0\u3000"));
  EXPECT_FALSE(is_blank_prompt("  x "));
  EXPECT_EQ(color_effect_at(2), "warm");
  EXPECT_EQ(color_effect_at(7), "noir");
  // An index outside the list on either side, or no index, gives "original" and is not an error.
  EXPECT_EQ(color_effect_at(8), "original");
  EXPECT_EQ(color_effect_at(-1), "original");
  EXPECT_EQ(color_effect_at(std::nullopt), "original");

  const std::vector<std::string> songs{"s1", "s2", "s3"};
  const auto id = [](const std::string& s) { return s; };
  // The result follows the order of the songs, not of the pool, so a pool of s3, s1 gives s1, s3.
  EXPECT_EQ(limit_to_pool(songs, {"s3", "s1"}, id), (std::vector<std::string>{"s1", "s3"}));
  EXPECT_EQ(limit_to_pool(songs, {}, id), songs);
  // A pool that matches nothing is treated like an empty one, and the full list comes back.
  // Matching is case-sensitive, so "S1" does not select s1.
  EXPECT_EQ(limit_to_pool(songs, {"S1"}, id), songs);
  const std::vector<std::string> footage{"f1", "f2"};
  const std::vector<std::string> images{"i1"};
  // One pool covers both lists. Since f2 matches in the footage, the images are limited too and
  // end up empty; both lists are returned whole when the pool matches nothing in either, as with
  // "zz" below.
  auto [f, i] = limit_broll_to_pool(footage, images, {"f2"}, id);
  EXPECT_EQ(f, (std::vector<std::string>{"f2"}));
  EXPECT_TRUE(i.empty());
  auto [all_f, all_i] = limit_broll_to_pool(footage, images, {"zz"}, id);
  EXPECT_EQ(all_f, footage);
  EXPECT_EQ(all_i, images);
}

}  // namespace
