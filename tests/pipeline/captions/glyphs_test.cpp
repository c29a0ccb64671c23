// Which characters of a clip's captions and texts no installed font can draw,
// and the message that names them. Runs over the fonts setup installs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "i18n/i18n.hpp"
#include "pipeline/captions/glyphs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pipeline::captions;
using namespace domain::plan;

// Plane 16's last private-use characters: no font gives them a glyph.
constexpr char32_t kNoFontA = 0x10FFFD;
constexpr char32_t kNoFontB = 0x10FFFC;
// The two code points above in UTF-8, since captions and texts hold strings while results come
// back as char32_t. Change a constant and its string together.
const std::string kNoFontTextA = "\xF4\x8F\xBF\xBD";
const std::string kNoFontTextB = "\xF4\x8F\xBF\xBC";

// The user font directory is named after the process id and nothing here creates it, so the family
// has to come from the fonts under the build directory.
SubtitleFont anton() {
  return load_subtitle_font("Anton", 400, fs::path(BROLVEK_BINARY_DIR) / "fonts",
                            fs::temp_directory_path() / ("brolvek-no-user-fonts-" + std::to_string(::getpid())));
}

// One page from 0 to 3000 ms with every word spanning all of it, so word timing plays no part in
// which characters are reported.
domain::plan::PlanCaption caption_of(const std::vector<std::string>& words, bool uppercase = false) {
  domain::plan::PlanCaption c;
  c.tl_end_ms = 3000;
  c.style.base.uppercase = uppercase;
  domain::plan::PlanPage page{0, 3000, {}};
  for (const auto& w : words) page.words.push_back({w, 0, 3000});
  c.pages = {page};
  return c;
}

// An end of 0 leaves the text no time on screen, which is how the empty-span case below is made.
domain::plan::PlanText text_of(std::string content, std::int64_t end_ms = 3000) {
  domain::plan::PlanText t;
  t.content = std::move(content);
  t.tl_end_ms = end_ms;
  return t;
}

TEST(Glyphs, InvisibleCharactersNeedNoGlyph) {
  struct Case {
    char32_t c;
    bool needs;
  } cases[] = {
      {U' ', false},     {U'\t', false},    {0x00A0, false},  {0x3000, false},  // white space
      {0x200D, false},   {0xFE0F, false},   {0x200F, false},  {0xE0061, false},  // joiner, selector, mark, tag
      {0x00AD, false},   {U'A', true},      {0x4F60, true},   {0x0928, true},    // soft hyphen; letters
      {0x1F389, true},   {0x1F3FD, true},   {kNoFontA, true},
  };
  // The cast makes a failure print the code point as a hex number.
  for (const auto& c : cases) EXPECT_EQ(needs_glyph(c.c), c.needs) << std::hex << static_cast<std::uint32_t>(c.c);
}

TEST(Glyphs, EveryScriptUsersTypeHasAFont) {
  const auto installed = platform::font_fallback::Coverage::installed();
  const std::vector<std::string> samples = {
      "你好 世界",                // Chinese
      "नमस्ते दुनिया",             // Hindi
      "สวัสดี ชาวโลก",             // Thai
      "שלום עולם",               // Hebrew
      "مرحبا بالعالم",            // Arabic
      "🎉 👍🏽 ❤️ 👨‍👩‍👧",        // emoji with a skin tone, a selector and joiners
      "Привет Γειά ÀÉÎÕÜ ß",      // beyond the built-in fonts' Latin
  };
  const auto font = anton();
  for (const auto& s : samples) {
    SCOPED_TRACE(s);
    // Each sample goes in twice, as a one-word caption and as a text, both with a font, so a
    // character reported on either path fails the check.
    EXPECT_TRUE(undrawable_characters(caption_of({s}), font, {text_of(s)}, {font}, *installed).empty());
  }
}

TEST(Glyphs, CharactersNoFontHasAreNamedOnceInOrderOfAppearance) {
  const auto installed = platform::font_fallback::Coverage::installed();
  const auto font = anton();
  const auto a = kNoFontTextA, b = kNoFontTextB;
  // In the first case the caption gives B, then the text adds only A, because its own B is already
  // listed: the answer is B, A. Order follows appearance, captions before texts, not code point
  // value. Where the font is missing the answer is empty even though no font has the character.
  struct Case {
    const char* name;
    std::optional<domain::plan::PlanCaption> caption;
    std::optional<SubtitleFont> caption_font;
    std::vector<domain::plan::PlanText> texts;
    std::vector<SubtitleFont> text_fonts;
    std::vector<char32_t> missing;
  } cases[] = {
      {"caption then text", caption_of({"ok", b}), font, {text_of("x" + a + " " + b + a)}, {font}, {kNoFontB, kNoFontA}},
      {"a caption without a font is not drawn", caption_of({a}), std::nullopt, {}, {}, {}},
      {"a text without a font is not drawn", std::nullopt, std::nullopt, {text_of(a)}, {}, {}},
      {"a text with an empty span is not drawn", std::nullopt, std::nullopt, {text_of(a, 0)}, {font}, {}},
      {"a font the family lacks still falls back", caption_of({"你好"}), SubtitleFont{"Nope", "/", std::nullopt}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(undrawable_characters(c.caption, c.caption_font, c.texts, c.text_fonts, *installed), c.missing);
  }
}

TEST(Glyphs, TheMessageNamesTheCharactersWithTheirCodes) {
  // Codes are padded to at least four hex digits, so U'x' reads U+0078 while U+10FFFD keeps its
  // six.
  auto e = undrawable_error({kNoFontA, U'x'});
  ASSERT_EQ(e.kind, error::ErrorKind::InvalidInput);
  EXPECT_EQ(e.msg.key, "error.render.missingGlyphs");
  EXPECT_EQ(std::get<std::string>(e.msg.params.at("chars")), kNoFontTextA + " (U+10FFFD), x (U+0078)");
  auto english = i18n::translate(e.msg, i18n::Locale::En);
  EXPECT_NE(english.find("(U+10FFFD), x (U+0078)"), std::string::npos) << english;

  // Repeats are not dropped at this stage, so nine equal characters are enough to overflow the
  // list and end it with an ellipsis.
  std::vector<char32_t> many(9, U'x');
  auto long_list = std::get<std::string>(undrawable_error(many).msg.params.at("chars"));
  EXPECT_TRUE(long_list.ends_with("x (U+0078), \u2026")) << long_list;
}

}  // namespace
