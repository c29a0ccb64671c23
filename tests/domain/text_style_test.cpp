/*
 * Checks the JSON form of text and caption styles, first with fixed examples and tables, then by
 * writing and reading generated configurations. Styles leave absent parts out when written as
 * objects, yet their array form needs a place for each part, so the tables test both. The
 * generator draws everything from one seeded random engine, and each configuration it makes goes
 * through write, then through both the text reader and the value reader. It has to produce values
 * that JSON can hold and that the readers do not alter, or the equality checks would fail for a
 * correct reader.
 */
#include "domain/config_preset.hpp"
#include "domain/pipeline_config.hpp"
#include "domain/text_style.hpp"

#include <gtest/gtest.h>

#include "outcome_support.hpp"

#include <bit>
#include <random>
#include <string>

namespace {

using namespace domain::text_style;
using json::record::from_value;
using json::record::read;
using json::record::Value;
using json::record::write;
using records_test::text_outcome;

// Sets the three required members; uppercase stays false and the optional parts stay absent.
TextStyle plain_style(std::string font, std::uint32_t weight, std::string color) {
  TextStyle s;
  s.font = std::move(font);
  s.weight = weight;
  s.color = std::move(color);
  return s;
}

TEST(TextStyle, OptionalPartsAreLeftOutAndKeysKeepTheirOrder) {
  TextStyle plain = plain_style("Anton", 700, "#ffffff");
  // Uppercase is left out when false, so it shows up in the text after being set to true.
  EXPECT_EQ(*write(plain), R"({"font":"Anton","weight":700,"color":"#ffffff"})");
  plain.uppercase = true;
  EXPECT_EQ(*write(plain), R"({"font":"Anton","weight":700,"uppercase":true,"color":"#ffffff"})");
  // The members are given by position, in the order they are written. The blur of 0.0 is present
  // and must be written, since zero is not the same as absent.
  TextStyle full{"F", 1, true, "c", 0.5, TextOutline{1, "o"}, 0.0, TextShadow{2, "s", 0.25},
                 TextBox{"b", 1, 2, 3, 4}, 0.01, -15};
  EXPECT_EQ(*write(full),
            R"({"font":"F","weight":1,"uppercase":true,"color":"c","fillOpacity":0.5,"outline":{"width":1.0,"color":"o"},)"
            R"("blur":0.0,"shadow":{"offset":2.0,"color":"s","opacity":0.25},)"
            R"("box":{"color":"b","opacity":1.0,"padX":2.0,"padY":3.0,"radius":4.0},"tracking":0.01,"rotation":-15.0})");
  CaptionActive active;
  active.color = "#ffd60a";
  active.size_scale = 1.2;
  EXPECT_EQ(*write(active), R"({"color":"#ffd60a","sizeScale":1.2})");
  // An active part without content is written as an empty object, while an absent one leaves no
  // key at all.
  EXPECT_EQ(*write(CaptionStyle{plain, CaptionActive{}}), R"({"base":)" + *write(plain) + R"(,"active":{}})");
  EXPECT_EQ(*write(CaptionStyle{plain, std::nullopt}), R"({"base":)" + *write(plain) + "}");
}

TEST(TextStyle, ReadingTable) {
  // In an object, null is accepted for the optional parts but not for uppercase, which is a plain
  // flag with a default. In an array, uppercase may be missing at the end but the optional parts
  // may not: ["A",1] passes index 2 by default and fails on color at index 3, hence "invalid
  // length 3", and ten of eleven elements are still too few. The weight 4294967296 is one more
  // than 32 bits can hold.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"font":"A","weight":400,"color":"c","uppercase":false,"extra":1,"size":3})", "ok"},
      {R"({"font":"A","weight":400,"color":"c","fillOpacity":null,"outline":null,"blur":0})", "ok"},
      {R"({"font":"A","weight":400,"color":"c","uppercase":null})", "invalid type: null, expected a boolean"},
      {R"({"font":"A","weight":400,"color":"c","uppercase":1})", "invalid type: integer `1`, expected a boolean"},
      {"{}", "missing field `font`"},
      {R"({"font":"A"})", "missing field `weight`"},
      {R"({"font":"A","weight":400})", "missing field `color`"},
      {R"({"weight":400})", "missing field `font`"},
      {R"({"font":"A","weight":400.0,"color":"c"})", "invalid type: floating point `400.0`, expected u32"},
      {R"({"font":"A","weight":400.5,"color":"c"})", "invalid type: floating point `400.5`, expected u32"},
      {R"({"font":"A","weight":-1,"color":"c"})", "invalid value: integer `-1`, expected u32"},
      {R"({"font":"A","weight":4294967296,"color":"c"})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"font":"A","weight":1,"color":"c","box":{}})", "missing field `color`"},
      {R"({"font":"A","weight":1,"color":"c","shadow":{"offset":1,"color":"k"}})", "missing field `opacity`"},
      {R"({"font":"A","weight":1,"color":"c","outline":"thin"})", "invalid type: string \"thin\", expected struct TextOutline"},
      {R"({"font":"A","font":"B","weight":1,"color":"c"})", "duplicate field `font`"},
      {R"(["A",1,false,"c",null,null,null,null,null,null,null])", "ok"},
      {R"(["A",1,false,"c",null,null,null,null,null,null])", "invalid length 10, expected struct TextStyle with 11 elements"},
      {R"(["A",1])", "invalid length 3, expected struct TextStyle with 11 elements"},
      {R"(["A",1,null])", "invalid type: null, expected a boolean"},
      {R"(["A",1,false,"c",null])", "invalid length 5, expected struct TextStyle with 11 elements"},
      {R"(["A",1,false,"c",null,[0.06,"#000000"],null,null,null,null,null])", "ok"},
      {R"(["A",1,false,"c",null,[0.06],null,null,null,null,null])", "invalid length 1, expected struct TextOutline with 2 elements"},
  };
  for (const auto& [text, outcome] : cases) EXPECT_EQ(text_outcome<TextStyle>(text), outcome) << text;

  auto s = read<TextStyle>(R"({"font":"A","weight":400,"color":"c","uppercase":false,"extra":1,"fillOpacity":null,"blur":0})");
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->fill_opacity.has_value());
  EXPECT_EQ(s->blur, 0.0);
  // Writing normalizes the input: the unknown key, the false uppercase and the null fillOpacity
  // disappear, and the integer blur 0 becomes 0.0.
  EXPECT_EQ(*write(*s), R"({"font":"A","weight":400,"color":"c","blur":0.0})");
}

TEST(CaptionStyle, ActivePartPresenceIsKept) {
  const std::string base = R"({"font":"A","weight":1,"color":"c"})";
  auto empty_active = read<CaptionStyle>(R"({"base":)" + base + R"(,"active":{}})");
  ASSERT_TRUE(empty_active.has_value());
  ASSERT_TRUE(empty_active->active.has_value());
  EXPECT_EQ(*empty_active->active, CaptionActive{});
  EXPECT_EQ(*write(*empty_active), R"({"base":)" + base + R"(,"active":{}})");
  // Null and a missing key both mean no active part in an object. The array form accepts null but
  // not a missing second element, as the length error below shows.
  EXPECT_FALSE(read<CaptionStyle>(R"({"base":)" + base + R"(,"active":null})")->active.has_value());
  EXPECT_FALSE(read<CaptionStyle>("[" + base + ",null]")->active.has_value());
  EXPECT_EQ(text_outcome<CaptionStyle>("[" + base + "]"), "invalid length 1, expected struct CaptionStyle with 2 elements");
  EXPECT_EQ(text_outcome<CaptionStyle>(R"({"active":{}})"), "missing field `base`");
  EXPECT_EQ(text_outcome<CaptionStyle>(R"({"base":"x"})"), "invalid type: string \"x\", expected struct TextStyle");
  EXPECT_EQ(text_outcome<CaptionActive>("[null,null,null]"), "invalid length 3, expected struct CaptionActive with 4 elements");
  // Forms can be nested freely: an array holds an object for the active part, whose box is again
  // an array.
  auto v = from_value<CaptionStyle>(Value::parse("[" + base + R"(,{"box":[ "b",1,2,3,4 ]}])"));
  ASSERT_TRUE(v.has_value()) << v.error().text;
  EXPECT_EQ(v->active->box, (TextBox{"b", 1, 2, 3, 4}));
}

// ----- write-then-read over generated records

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  bool coin() { return rng_() % 2 == 0; }
  // Half of the draws stay below 200 and the other half use the full 32-bit range, so both
  // ordinary and extreme values occur.
  std::uint32_t u32() { return coin() ? rng_() % 200 : static_cast<std::uint32_t>(rng_()); }
  // Mixes whole numbers from -1000 to 999, fractions, very large and very small magnitudes, and
  // raw bit patterns. The result is finite in each case, because JSON cannot hold infinity or NaN.
  double number() {
    switch (rng_() % 5) {
      case 0: return static_cast<double>(static_cast<int>(rng_() % 2000) - 1000);
      case 1: return std::uniform_real_distribution<double>(-1, 1)(rng_);
      case 2: return std::ldexp(std::uniform_real_distribution<double>(0.5, 1)(rng_), static_cast<int>(rng_() % 2000) - 1000);
      case 3: {
        // Any finite bit pattern.
        double d;
        // Joins two 32-bit draws into the 64 bits of a double and draws again while they spell
        // infinity or NaN.
        do d = std::bit_cast<double>((std::uint64_t{rng_()} << 32) | rng_()); while (!std::isfinite(d));
        return d;
      }
      // Products such as 0.1 * 3 give 0.30000000000000004, which is restored exactly only if all
      // the digits are written.
      default: return 0.1 * static_cast<double>(rng_() % 100);
    }
  }
  std::string text() {
    // The pieces include characters that need escaping, control characters, multi-byte UTF-8 and
    // text that looks like JSON. Each piece is complete UTF-8, so any joining of them is valid
    // too.
    static const char* const pieces[] = {"a", "Zz", " ", "\"", "\\", "\n", "\t", "\x01", "\x1f", "é", "€", "😀", "/", "{}", "[,]", ""};
    std::string s;
    const int n = static_cast<int>(rng_() % 6);
    for (int i = 0; i < n; ++i) s += pieces[rng_() % std::size(pieces)];
    return s;
  }
  template <class T, class F>
  std::optional<T> maybe(F make) {
    // The maker runs only when a value is wanted, so an absent part uses up one draw and no more.
    if (coin()) return std::nullopt;
    return make();
  }

  TextOutline outline() { return {number(), text()}; }
  TextBox box() { return {text(), number(), number(), number(), number()}; }
  TextStyle style() {
    // Values in a braced list are evaluated from left to right, so the draws happen in a fixed
    // order and a seed repeats the same style.
    return {text(), u32(), coin(), text(),
            maybe<double>([&] { return number(); }), maybe<TextOutline>([&] { return outline(); }),
            maybe<double>([&] { return number(); }),
            maybe<TextShadow>([&] { return TextShadow{number(), text(), number()}; }),
            maybe<TextBox>([&] { return box(); }), maybe<double>([&] { return number(); }),
            maybe<double>([&] { return number(); })};
  }
  domain::pipeline_config::PipelineConfig config() {
    using namespace domain::pipeline_config;
    PipelineConfig c;
    c.range = {number(), number()};
    // Setting the lowest bit keeps max_clips from being 0, which the reader turns into no value; a
    // written 0 would then not read back equal.
    c.detection = {text(), {u32(), u32()}, text(), maybe<std::uint32_t>([&] { return u32() | 1u; })};
    c.captions.enabled = coin();
    c.captions.x = number();
    c.captions.y = number();
    c.captions.size = u32();
    c.captions.style.base = style();
    // All four inner parts can be absent at once, which gives the empty active part that has to
    // stay distinct from none.
    c.captions.style.active = maybe<CaptionActive>([&] {
      return CaptionActive{maybe<std::string>([&] { return text(); }), maybe<TextOutline>([&] { return outline(); }),
                           maybe<TextBox>([&] { return box(); }), maybe<double>([&] { return number(); })};
    });
    c.branding = {maybe<std::string>([&] { return text(); }), number(), number(), u32(), u32()};
    c.layout = {text(), text(), coin() ? RenderQuality::FullHd : RenderQuality::Hd};
    // The music pool gets two strings, possibly empty or equal, and the b-roll pool stays empty,
    // so both filled and empty lists are written.
    c.editing_style = {coin(), coin(), text(), text(), coin(), coin(), text(), {text(), text()}, {}};
    c.model = {text(), text()};
    return c;
  }

 private:
  // Each draw advances this state, so what a call returns depends on all the calls before it.
  std::mt19937 rng_;
};

TEST(RoundTrip, GeneratedConfigurationsReadBackEqual) {
  Generator gen(20240611);
  for (int i = 0; i < 300; ++i) {
    const auto config = gen.config();
    auto text = write(config);
    ASSERT_TRUE(text.has_value()) << text.error().text;
    auto back = read<domain::pipeline_config::PipelineConfig>(*text);
    ASSERT_TRUE(back.has_value()) << back.error().text << "\n" << *text;
    // Shows the text on failure, since the generated configuration cannot be told from the loop
    // alone.
    EXPECT_EQ(*back, config) << *text;
    auto from_parsed = from_value<domain::pipeline_config::PipelineConfig>(Value::parse(*text));
    ASSERT_TRUE(from_parsed.has_value()) << from_parsed.error().text;
    EXPECT_EQ(*from_parsed, config);
    // Writing the read configuration again must give the same text, which also catches differences
    // that equality does not see, such as the sign of a zero.
    EXPECT_EQ(*write(*back), *text);
    // A preset keeps everything but the range.
    auto preset = read<domain::config_preset::PresetConfig>(*text);
    ASSERT_TRUE(preset.has_value());
    // The preset is read from the full text, range included, and the captions are the section
    // compared here.
    EXPECT_EQ(preset->captions, config.captions);
  }
}

}  // namespace
