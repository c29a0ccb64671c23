/*
 * Checks the pieces that turn styled text into ASS subtitle markup, and the font lookup, measuring
 * and wrapping they rest on. Font data gives metrics in em units; those with a size and a frame
 * give the style metrics, whose em in pixels scales spacing, outline, shadow, blur and box
 * padding. Tests that expect exact widths use the metrics for absent font data, 0.58 em a letter
 * and 0.28 em a space, so their numbers can be worked by hand. The font tests read real files
 * under the build directory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "pipeline/captions/emit/script.hpp"
#include "pipeline/captions/font.hpp"

namespace {

using namespace pipeline::captions;
using namespace pipeline::captions::emit;
using domain::text_style::TextBox;
using domain::text_style::TextOutline;
using domain::text_style::TextShadow;
using domain::text_style::TextStyle;

const std::filesystem::path kFonts = std::filesystem::path(BROLVEK_BINARY_DIR) / "fonts";

// A style without a font file: only its letter spacing shows in the markup.
StyleMetrics spacing(double tracking_px) {
  StyleMetrics metrics;
  metrics.tracking_px = tracking_px;
  return metrics;
}

TEST(AssColor, ByteOrderAlphaAndFallbackToWhite) {
  // ASS stores colours as alpha, blue, green, red, with alpha inverted: opacity 1 gives 00 and 0
  // gives FF. An opacity of 0.5 is 127.5 of 255, rounded up to 80 hex, and 7 is clamped to 1.
  // Input that is not six hex digits after at most one "#" falls back to white.
  EXPECT_EQ(ass_color("#FFD60A", 1), "&H000AD6FF");
  EXPECT_EQ(ass_color("#ffd60a", 1), ass_color("FFD60A", 1));
  for (const char* bad : {"#FFF", "", "zzzzzz", "##FFD60A"}) EXPECT_EQ(ass_color(bad, 1), "&H00FFFFFF") << bad;
  EXPECT_EQ(ass_color("#000000", 0.5), "&H80000000");
  EXPECT_EQ(ass_color("#000000", 0), "&HFF000000");
  EXPECT_EQ(ass_color("#000000", 7), "&H00000000");
  EXPECT_EQ(tag_color("#FFD60A"), "&H0AD6FF&");
}

TEST(AssScript, TimesBoxesAndDialogue) {
  // Negative times clamp to zero. ASS counts hundredths, and the rest is cut off, not rounded:
  // 83456 ms ends in .45.
  EXPECT_EQ(ass_time(-20), "0:00:00.00");
  EXPECT_EQ(ass_time(83456), "0:01:23.45");
  EXPECT_EQ(ass_time(3723456), "1:02:03.45");
  // Path coordinates are rounded to whole numbers. With radius 0 the curves stay in the path but
  // collapse onto the corners, so the shape has the same commands either way.
  EXPECT_EQ(rounded_box_path(0, 0, 100, 50, 10),
            "m 10 0 l 90 0 b 96 0 100 4 100 10 l 100 40 b 100 46 96 50 90 50 l 10 50 b 4 50 0 46 0 40 l 0 10 b 0 4 4 0 "
            "10 0");
  EXPECT_EQ(rounded_box_path(0, 0, 10, 10, 0), "m 0 0 l 10 0 b 10 0 10 0 10 0 l 10 10 b 10 10 10 10 10 10 l 0 10 b 0 "
                                               "10 0 10 0 10 l 0 0 b 0 0 0 0 0 0");
  std::string events;
  dialogue_line(events, 3, "Cap", 1000, 2500, "{\\an5}", "HI");
  EXPECT_EQ(events, "Dialogue: 3,0:00:01.00,0:00:02.50,Cap,,0,0,0,,{\\an5}HI\n");
}

TEST(FontMetrics, FallbackWithoutDataAndRealFontMeasures) {
  auto none = font_metrics(std::nullopt);
  EXPECT_EQ(none.units_per_em, 1);
  EXPECT_DOUBLE_EQ(none.ascent, 0.76);
  EXPECT_DOUBLE_EQ(none.descent, 0.24);
  EXPECT_DOUBLE_EQ(none.cap_height, 0.7);
  EXPECT_DOUBLE_EQ(measure_text(none, ""), 0);
  // Two letters and a space: 2 * 0.58 + 0.28 = 1.44 em. Bytes that do not parse as a font take the
  // same fallback as no data.
  EXPECT_DOUBLE_EQ(measure_text(none, "a b"), 1.44);
  EXPECT_DOUBLE_EQ(font_metrics(std::string("not a font")).ascent, 0.76);

  auto anton = load_subtitle_font("anton", 400, kFonts, "/nonexistent");
  ASSERT_TRUE(anton.data);
  EXPECT_EQ(anton.dir, kFonts);
  auto m = font_metrics(anton.data);
  ASSERT_TRUE(m.face);
  EXPECT_GT(m.ascent, 0.5);
  EXPECT_GT(m.descent, 0.05);
  // 0.7 is the fallback's cap height, so a different value shows that this one was read from the
  // font.
  EXPECT_NE(m.cap_height, 0.7);
  // A condensed face: "I" narrower than "W", both within an em.
  double narrow = measure_text(m, "I"), wide = measure_text(m, "W");
  EXPECT_GT(narrow, 0);
  EXPECT_LT(narrow, wide);
  EXPECT_LT(wide, 1.0);
}

TEST(FontResolution, NearestStaticWeightAndUnknownFamily) {
  // The family matches whatever its case, and the returned name is not the one asked for. An
  // unknown family keeps its name and gets the given fonts directory, but no file.
  auto bold = resolve_font("INTER", 900, kFonts, "/nonexistent");
  ASSERT_TRUE(bold.file);
  EXPECT_EQ(bold.file->filename(), "Inter-900.ttf");
  EXPECT_NE(bold.name, "INTER");
  auto between = resolve_font("Oswald", 650, kFonts, "/nonexistent");  // 600 and 700 tie: the earlier wins
  EXPECT_EQ(between.file->filename(), "Oswald-600.ttf");
  auto missing = resolve_font("No Such Family", 400, kFonts, "/nonexistent");
  EXPECT_EQ(missing.name, "No Such Family");
  EXPECT_EQ(missing.dir, kFonts);
  EXPECT_FALSE(missing.file);
}

TEST(StyleMetrics, EmSizeFollowsTheNineBySixteenWidth) {
  auto none = font_metrics(std::nullopt);
  // Size 50 is a tenth of the width of the 9:16 area that fits the frame: 1080 wide gives 108,
  // while a 1920x1080 frame fits only 607.5 and gives 60.75. Sizes are capped, so 250 comes out
  // the same as 100.
  EXPECT_DOUBLE_EQ(style_metrics(none, 50, 0.01, 1080, 1920).em_px, 108);
  EXPECT_DOUBLE_EQ(style_metrics(none, 50, std::nullopt, 1920, 1080).em_px, 60.75);
  EXPECT_DOUBLE_EQ(style_metrics(none, 250, std::nullopt, 1080, 1920).em_px, style_metrics(none, 100, {}, 1080, 1920).em_px);
  auto s = style_metrics(none, 50, 0.01, 1080, 1920);
  EXPECT_DOUBLE_EQ(s.font_size, 108);
  EXPECT_DOUBLE_EQ(s.tracking_px, 1.08);
}

TEST(WrapWords, GreedyLinesNeverBreakAWord) {
  auto none = font_metrics(std::nullopt);  // 0.58 em per character
  // em 10: "aaaa" is 23.2 px wide; gap 2.
  EXPECT_EQ(wrap_words({"aaaa", "bbbb", "cccc"}, none, 10, 2, 48.4),
            (std::vector<std::string>{"aaaa bbbb", "cccc"}));
  EXPECT_EQ(wrap_words({"aaaaaaaaaaaaaaaaaaaa"}, none, 10, 2, 20), (std::vector<std::string>{"aaaaaaaaaaaaaaaaaaaa"}));
  EXPECT_TRUE(wrap_words({}, none, 10, 2, 20).empty());
}

TEST(TextPreparation, ControlCharactersGoMarkupCharactersStayAndUpperCaseIsFull) {
  // Line breaks vanish instead of becoming spaces, because an event is one line of the script and
  // a break would start another. Tabs do become spaces, braces stay for later steps to deal with,
  // and an invalid UTF-8 byte passes through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"a{\\b}c", "a{\\b}c"},
      {"x\nDialogue: 0,0:00:00.00,0:00:08.00,Cap,,0,0,0,,INJECTED", "xDialogue: 0,0:00:00.00,0:00:08.00,Cap,,0,0,0,,INJECTED"},
      {"one\r\n", "one"},
      {"bell\x07\x1b[0m\x7f", "bell[0m"},
      {"next\xc2\x85line", "nextline"},  // U+0085, a line break to some readers
      {"tab\tbed", "tab bed"},
      {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe2\x80\x94 ok", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe2\x80\x94 ok"},
      {"bad\xff byte", "bad\xff byte"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(prepare_text(in, false), out) << in;
  // One letter becomes two here, which a character-by-character mapping could not give.
  EXPECT_EQ(prepare_text("straße", true), "STRASSE");
}

TEST(TextPreparation, FontNamesLoseCommasAndControlCharacters) {
  // Commas separate the fields of a style line and a line break ends it, so either one inside a
  // name would shift or split the style.
  EXPECT_EQ(style_font_name("Noto Sans Hebrew"), "Noto Sans Hebrew");
  EXPECT_EQ(style_font_name("Evil,Font\nDialogue: 0,0:00:00.00,0:00:08.00,Cap,,0,0,0,,X"),
            "EvilFontDialogue: 00:00:00.000:00:08.00Cap000X");
}

TEST(TextPreparation, RightToLeftAndJoinedWordsGoWithoutLetterSpacing) {
  struct Case {
    const char* word;
    bool shaped;
  };
  const Case cases[] = {
      {"hello", false},        {"2024", false},          {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", true},  // Hebrew
      {"\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7", true},  // Arabic
      {"\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87", true},  // Devanagari
      {"caf\xc3\xa9", false}, {"(\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d),", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(needs_shaping(c.word), c.shaped);
    const std::string plain = c.word;
    // Spacing would pull joined letters apart, so it is switched off for the word and set back
    // afterwards; without the second tag the words that follow would lose theirs.
    EXPECT_EQ(word_markup(plain, spacing(1.08)), c.shaped ? "{\\fsp0.00}" + plain + "{\\fsp1.08}" : plain);
    EXPECT_EQ(word_markup(plain, spacing(0)), plain);  // no spacing to turn off
  }
  EXPECT_EQ(line_markup("hi \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d there", spacing(2)),
            "hi {\\fsp0.00}\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d{\\fsp2.00} there");
  // Their letters carry no spacing: 4 Hebrew letters, a space, 5 Latin letters.
  auto metrics = style_metrics(font_metrics(std::nullopt), 50, 0.1, 1080, 1920);  // em 108, spacing 10.8
  const double letter = 0.58 * 108, space = 0.28 * 108;
  EXPECT_NEAR(spaced_width(metrics, "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d hello"), 9 * letter + space + 5 * 10.8, 1e-6);
  // Ten characters count nine spacings. The line above has the same letter count and differs only
  // by the four spacings its Hebrew letters go without.
  EXPECT_NEAR(spaced_width(metrics, "abcd hello"), 9 * letter + space + 9 * 10.8, 1e-6);
}

TEST(StyleLines, TextAndBoxStyles) {
  auto metrics = style_metrics(font_metrics(std::nullopt), 50, 0.01, 1080, 1920);
  TextStyle style;
  style.color = "#ffffff";
  style.outline = TextOutline{0.06, "#000000"};
  style.shadow = TextShadow{0.03, "#000000", 0.5};
  // Lengths are shares of the 108 px em: spacing 0.01 gives 1.08, outline 0.06 gives 6.48 and
  // shadow 0.03 gives 3.24. The shadow's half opacity appears as the 80 in the last colour.
  EXPECT_EQ(text_style_line("Cap", "Anton", style, metrics, 5, 0, 0),
            "Style: Cap,Anton,108,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,0,0,0,0,100,100,1.08,0,1,6.48,3.24,5,0,0,"
            "0,-1\n");
  EXPECT_EQ(box_style_line("Blk", "Anton", 108, "#112233", 0.5),
            "Style: Blk,Anton,108,&H80332211,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,0,0,7,0,0,0,-1\n");
  // A family name cannot add a field or a line.
  for (const auto& line : {text_style_line("Cap", "A,B\nStyle: X", style, metrics, 5, 0, 0),
                           box_style_line("Blk", "A,B\nStyle: X", 108, "#112233", 0.5)}) {
    // 22 commas separate a style line's 23 fields, so an extra comma or newline from the family
    // name would change these counts.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 22) << line;
    EXPECT_TRUE(line.find(",ABStyle: X,") != std::string::npos) << line;
  }
}

TEST(OverrideTags, RotationAndBlurOnlyWhenMeaningful) {
  auto metrics = style_metrics(font_metrics(std::nullopt), 50, std::nullopt, 1080, 1920);
  TextStyle style;
  // A rotation this small would print as zero, so it gets no tag.
  style.rotation = 0.0000005;
  style.blur = 0;
  EXPECT_EQ(transform_tags(style, metrics, std::pair<std::int64_t, std::int64_t>{1, 2}), "");
  style.rotation = 12.5;
  style.blur = 0.1;
  // The sign flips because positive \frz turns counterclockwise. Blur is 0.1 * 108 = 10.8 px.
  EXPECT_EQ(transform_tags(style, metrics, std::pair<std::int64_t, std::int64_t>{540, 960}),
            "\\org(540,960)\\frz-12.50\\blur10.8");
  // The line sits at y 898 but turns about 960, so lines placed at different heights rotate
  // together around one point.
  EXPECT_EQ(line_prefix(style, metrics, 540, 898, 960), "{\\q2\\an5\\pos(540,898)\\org(540,960)\\frz-12.50\\blur10.8}");
}

TEST(BoxEvents, BoxSurroundsTheLinesWithPadding) {
  auto metrics = style_metrics(font_metrics(std::nullopt), 50, std::nullopt, 1080, 1920);  // em 108
  TextStyle style;
  std::string events;
  push_box_event(events, "B0", style, metrics, {"ab"}, 540, 960, 0, 1000);
  EXPECT_EQ(events, "");  // no box in the style
  style.box = TextBox{"#000000", 1, 0.5, 0.25, 0};
  // The edges are 540 and 960 plus or minus those halves, rounded: 423 to 657 across, 871 to 1049
  // down. Placing the drawing at 0,0 from its top left corner makes path coordinates equal frame
  // pixels.
  push_box_event(events, "B0", style, metrics, {"ab"}, 540, 960, 0, 1000);
  // half width 0.58 * 108 = 62.64, + pad 54 -> 116.64; half height 27 + 62.1 = 89.1
  EXPECT_EQ(events,
            "Dialogue: 0,0:00:00.00,0:00:01.00,B0,,0,0,0,,{\\an7\\pos(0,0)\\p1}m 423 871 l 657 871 b 657 871 657 871 "
            "657 871 l 657 1049 b 657 1049 657 1049 657 1049 l 423 1049 b 423 1049 423 1049 423 1049 l 423 871 b 423 871 "
            "423 871 423 871{\\p0}\n");
}

}  // namespace
