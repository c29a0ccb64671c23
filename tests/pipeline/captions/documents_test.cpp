/*
 * Checks the subtitle scripts that write_texts_ass and write_captions_ass produce, mostly by
 * searching the document for exact styles, tags and event lines. The builders text and caption
 * fill in fixed values for a 1080 by 1920 frame, and a test changes only the fields it is about,
 * so the expected coordinates and times follow from those defaults. Where the markup itself is not
 * the point, drawn_events splits a document with lines_of, keeps one layer (1 for texts, 3 for
 * caption lines) and reduces each event to its visible characters with drawn_text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/captions/emit/captions.hpp"
#include "pipeline/captions/emit/script.hpp"
#include "pipeline/captions/texts.hpp"

namespace {

using namespace pipeline::captions;
using namespace domain::plan;
using domain::text_style::CaptionActive;
using domain::text_style::CaptionStyle;
using domain::text_style::TextBox;
using domain::text_style::TextStyle;

// The last field is empty, so widths come from the estimate used without a font, and the expected
// line breaks do not depend on a font file.
SubtitleFont no_font(std::string dir = "/fonts") { return {"Anton", dir, std::nullopt}; }

// The position is a fraction of the frame, so 0.5 and 0.5 give pixel (540, 960). Size 50 gives the
// em of 108 on which the expected line positions rest.
domain::plan::PlanText text(std::string content, std::int64_t start = 0, std::int64_t end = 1000) {
  domain::plan::PlanText t;
  t.content = std::move(content);
  t.tl_start_ms = start;
  t.tl_end_ms = end;
  t.x = 0.5;
  t.y = 0.5;
  t.size = 50;
  t.style.color = "#ffffff";
  return t;
}

// The search resumes one character after each match, so overlapping occurrences would count too.
std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Styles are numbered by the text's place in the whole input, not within its document. The second
// text is therefore T1 in the "/b" document, while "/a" holds T0 and T2.
TEST(TextsAss, OneDocumentPerFontsFolderWithClipWideNames) {
  std::vector<TextWithFont> items{{text("one"), no_font("/a")}, {text("two"), no_font("/b")}, {text("three"), no_font("/a")}};
  auto files = write_texts_ass(items, 1080, 1920);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].fonts_dir, "/a");
  EXPECT_NE(files[0].document.find("Style: T0,"), std::string::npos);
  EXPECT_NE(files[0].document.find("Style: T2,"), std::string::npos);
  EXPECT_NE(files[1].document.find("Style: T1,"), std::string::npos);
  // A search from the end limited to position 0 can match only there, so this checks that the
  // document begins with the header.
  EXPECT_EQ(files[0].document.rfind(emit::script_header(1080, 1920), 0), 0u);
}

TEST(TextsAss, InvisibleTextsAreLeftOut) {
  EXPECT_TRUE(write_texts_ass({}, 1080, 1920).empty());
  // A span that ends where it starts shows for no time, so it yields no document at all.
  EXPECT_TRUE(write_texts_ass({{text("x", 500, 500), no_font()}}, 1080, 1920).empty());
  // Control characters alone, or only spaces and line breaks, leave nothing to draw.
  EXPECT_TRUE(write_texts_ass({{text("\x07\x1b"), no_font()}, {text(" \n "), no_font()}}, 1080, 1920).empty());
}

TEST(TextsAss, LinePositionsKeepBlankParagraphsAndUpperCase) {
  auto doc = write_texts_ass({{text("one\n\ntwo"), no_font()}}, 1080, 1920)[0].document;
  // em 108, pitch 124.2: three lines centred on 960.
  EXPECT_NE(doc.find("Dialogue: 1,0:00:00.00,0:00:01.00,T0,,0,0,0,,{\\q2\\an5\\pos(540,836)}one\n"), std::string::npos);
  // The blank paragraph writes no event but keeps its slot: the lines sit at 960 - 124.2 = 835.8
  // and 960 + 124.2 = 1084.2, rounded to 836 and 1084.
  EXPECT_NE(doc.find("{\\q2\\an5\\pos(540,1084)}two\n"), std::string::npos);
  EXPECT_EQ(count(doc, "Dialogue:"), 2u);
  // Two lines sit half a pitch from the centre: 960 - 62.1 rounds to 898 and 960 + 62.1 to 1022.
  auto two = write_texts_ass({{text("one\ntwo"), no_font()}}, 1080, 1920)[0].document;
  EXPECT_NE(two.find("\\pos(540,898)}one"), std::string::npos);
  EXPECT_NE(two.find("\\pos(540,1022)}two"), std::string::npos);
  // A trailing line break counts as a second, empty line, so "one" stands at 898 and not at the
  // centre, 960.
  auto trailing = write_texts_ass({{text("one\n"), no_font()}}, 1080, 1920)[0].document;
  EXPECT_NE(trailing.find("\\pos(540,898)}one"), std::string::npos);
  // Upper case can lengthen a text: the single letter ß becomes SS.
  auto upper = text("straße");
  upper.style.uppercase = true;
  EXPECT_NE(write_texts_ass({{upper, no_font()}}, 1080, 1920)[0].document.find("}STRASSE\n"), std::string::npos);
}

// The box goes on layer 0 and the letters on layer 1, so the box is drawn beneath them.
TEST(TextsAss, BoxStyleAndEventComeFirst) {
  auto boxed = text("hi");
  boxed.style.box = TextBox{"#000000", 0.5, 0.2, 0.1, 0.1};
  auto doc = write_texts_ass({{boxed, no_font()}}, 1080, 1920)[0].document;
  EXPECT_LT(doc.find("Style: B0,"), doc.find("Style: T0,"));
  EXPECT_LT(doc.find("Dialogue: 0,"), doc.find("Dialogue: 1,"));
}

// The caption lasts far longer than the pages used here, so it does not cut them short unless a
// test lowers its end. Upper case is on, which is why expected words appear in capitals, and y is
// 0.82 * 1920 = 1574.4, written as 1574.
domain::plan::PlanCaption caption(std::vector<domain::plan::PlanPage> pages, std::optional<CaptionActive> active) {
  domain::plan::PlanCaption c;
  c.tl_start_ms = 0;
  c.tl_end_ms = 100000;
  c.x = 0.5;
  c.y = 0.82;
  c.size = 50;
  c.style.base.font = "Anton";
  c.style.base.color = "#ffffff";
  c.style.base.uppercase = true;
  c.style.active = std::move(active);
  c.pages = std::move(pages);
  return c;
}

// Without an active style the word times play no part: the page is one event from 0 to 2000 ms,
// although its first word starts at 500.
TEST(CaptionAss, PlainPagesShowForTheirWholeSpan) {
  auto doc = write_captions_ass(caption({{0, 2000, {{"hello", 500, 900}, {"world", 1000, 1400}}}}, std::nullopt),
                                no_font(), 1080, 1920);
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->find("Dialogue: 3,0:00:00.00,0:00:02.00,Cap,,0,0,0,,{\\q2\\an5\\pos(540,1574)}HELLO WORLD\n"),
            std::string::npos)
      << *doc;
  EXPECT_EQ(count(*doc, "Dialogue:"), 1u);
}

// A word stays highlighted until the next one starts, so "a" runs to 1000 and not to its own end
// at 900. The last word has no successor and holds for 150 ms past its end, from 1400 to 1550,
// after which the page is plain until 2000. Script colours are written blue, green, red, so
// #ffd60a appears as 0AD6FF.
TEST(CaptionAss, SpokenWordIsHighlightedUntilTheNextAndTheRestIsPlain) {
  CaptionActive active;
  active.color = "#ffd60a";
  auto doc = *write_captions_ass(caption({{0, 2000, {{"a", 500, 900}, {"b", 1000, 1400}}}}, active), no_font(), 1080, 1920);
  EXPECT_NE(doc.find("0:00:00.50,0:00:01.00,Cap,,0,0,0,,{\\q2\\an5\\pos(540,1574)}{\\1c&H0AD6FF&}A{\\1c&HFFFFFF&} B\n"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("0:00:01.00,0:00:01.55,Cap,,0,0,0,,{\\q2\\an5\\pos(540,1574)}A {\\1c&H0AD6FF&}B{\\1c&HFFFFFF&}\n"),
            std::string::npos);
  EXPECT_NE(doc.find("0:00:01.55,0:00:02.00,Cap,,0,0,0,,{\\q2\\an5\\pos(540,1574)}A B\n"), std::string::npos);
  EXPECT_EQ(doc.find("0:00:00.00,"), std::string::npos);  // nothing before the first word
}

TEST(CaptionAss, ActiveBoxWidensTheSeparatorAndDrawsWordBoxes) {
  CaptionActive active;
  active.box = TextBox{"#ff0000", 1, 0.2, 0.1, 0.1};
  auto c = caption({{0, 2000, {{"a", 0, 900}, {"b", 1000, 1400}}}}, active);
  c.style.base.tracking = 0.01;
  auto doc = *write_captions_ass(c, no_font(), 1080, 1920);
  // The space between the words gets a spacing of its own, and the base tracking, 0.01 * 108 =
  // 1.08, has to be restored before the next word.
  EXPECT_NE(doc.find("A{\\fsp22} {\\fsp1.08}B"), std::string::npos) << doc;
  EXPECT_NE(doc.find("Style: CapBox,"), std::string::npos);
  // One drawing per word. Anchoring the shape's top left at (0,0) makes its path coordinates frame
  // coordinates.
  EXPECT_EQ(count(doc, ",CapBox,,0,0,0,,{\\an7\\pos(0,0)\\p1}m "), 2u);
  // Empty active look: each word still gets its own events, plainly.
  auto plain = *write_captions_ass(caption({{0, 2000, {{"a", 0, 900}, {"b", 1000, 1400}}}}, CaptionActive{}), no_font(),
                                   1080, 1920);
  // The three events are the span of "a", the span of "b" and the rest of the page after the last
  // word's hold.
  EXPECT_EQ(count(plain, "Dialogue:"), 3u);
}

// The lines of a script as its reader splits them, at a line feed or a
// carriage return.
std::vector<std::string> lines_of(const std::string& doc) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Only text that ends in a break becomes a line, so a tail after the last one is not returned. A
  // carriage return followed by a line feed gives an extra empty line.
  for (auto at = doc.find_first_of("\r\n"); at != std::string::npos; at = doc.find_first_of("\r\n", start)) {
    lines.push_back(doc.substr(start, at - start));
    start = at + 1;
  }
  return lines;
}

// The injected text imitates an event on layer 0, a prefix neither writer's expected events have.
// If a raw break from the input reached the script, the remainder would stand as a line of its own
// and fail the prefix check.
TEST(CaptionAss, ALineBreakInAWordOrTextAddsNoLine) {
  const std::string injected = "Dialogue: 0,0:00:00.00,0:00:08.00,Cap,,0,0,0,,INJECTED LINE";
  auto captions = *write_captions_ass(
      caption({{0, 2000, {{"x\n" + injected, 0, 900}, {"b\r", 1000, 1400}}}}, std::nullopt), no_font(), 1080, 1920);
  auto texts = write_texts_ass({{text("one\r" + injected + "\ntwo\x0b"), no_font()}}, 1080, 1920).at(0).document;
  for (const auto& [doc, event] : {std::pair{captions, "Dialogue: 3,"}, std::pair{texts, "Dialogue: 1,"}}) {
    auto lines = lines_of(doc);
    auto events = std::find(lines.begin(), lines.end(), "[Events]");
    ASSERT_NE(events, lines.end()) << doc;
    // Requires at least one event after the section name and its Format line, so the loop below
    // cannot pass by having nothing to look at.
    ASSERT_GT(lines.end() - events, 2) << doc;
    // After the header and its Format line, only the writer's own events.
    for (auto line = events + 2; line != lines.end(); ++line) EXPECT_TRUE(line->starts_with(event)) << doc;
  }
}

// What the subtitle renderer draws of an event's text: override blocks
// obeyed (dropped here), its escapes turned into what they stand for (a line
// break shows as "<N>"), the invisible word joiner gone.
std::string drawn_text(std::string_view event) {
  std::string out;
  for (std::size_t i = 0; i < event.size(); ++i) {
    const char c = event[i];
    const char next = i + 1 < event.size() ? event[i + 1] : '\0';
    // A brace that is never closed opens no block and falls through to be drawn as a character.
    if (c == '{' && event.find('}', i) != std::string_view::npos) {
      i = event.find('}', i);
    } else if (c == '\\' && (next == 'N' || next == 'n' || next == 'h' || next == '{' || next == '}')) {
      out += next == 'N' ? "<N>" : next == 'n' ? " " : next == 'h' ? "\xc2\xa0" : std::string(1, next);
      ++i;
    } else if (event.substr(i, 3) == "\xE2\x81\xA0") {
      // The joiner takes three bytes in UTF-8: two are skipped here and the third by the loop.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The drawn text of every line event of a layer, in order.
std::vector<std::string> drawn_events(const std::string& doc, std::string_view layer) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(doc)) {
    if (!line.starts_with(layer)) continue;
    std::size_t at = 0;
    // Nine fields precede the text of an event, so the text starts after the ninth comma, and
    // later commas belong to the text itself.
    for (int commas = 0; commas < 9; ++commas) at = line.find(',', at) + 1;
    out.push_back(drawn_text(std::string_view(line).substr(at)));
  }
  return out;
}

// Each sample holds characters that could be taken for markup, or a script that affects layout.
// Colour, box and tracking are all switched on so that the writer's own tags surround the typed
// characters, and the drawn result must still equal the input.
TEST(MarkupInUserText, CaptionWordsAndTextsAreDrawnAsTyped) {
  const std::string cases[] = {
      "{\\b1}bold?",
      "a\\Nb",
      "tab\\hhard",
      "C:\\dir\\",
      "\\{x\\}",
      "\"quoted\": 100%",
      "\xf0\x9f\x98\x80 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d",  // an emoji, then Hebrew
  };
  CaptionActive active;
  active.color = "#ffd60a";
  active.box = TextBox{"#ff0000", 1, 0.2, 0.1, 0.1};
  for (const auto& typed : cases) {
    SCOPED_TRACE(typed);
    auto c = caption({{0, 2000, {{typed, 0, 900}, {"end", 1000, 1400}}}}, active);
    // Capitals would make the drawn text differ from what was typed.
    c.style.base.uppercase = false;
    c.style.base.tracking = 0.02;
    c.size = 10;  // one line
    auto captions = drawn_events(*write_captions_ass(c, no_font(), 1080, 1920), "Dialogue: 3,");
    ASSERT_FALSE(captions.empty());
    // Every event of the page, whichever word is highlighted, has to draw the same full line.
    for (const auto& shown : captions) EXPECT_EQ(shown, typed + " end");

    auto t = text(typed);
    t.style.tracking = 0.02;
    t.size = 10;
    auto texts = drawn_events(write_texts_ass({{t, no_font()}}, 1080, 1920).at(0).document, "Dialogue: 1,");
    EXPECT_EQ(texts, std::vector<std::string>{typed});
  }
}

TEST(CaptionAss, AChineseWordWiderThanTheFrameBreaksBetweenItsCharacters) {
  CaptionActive active;
  active.color = "#ffd60a";
  const std::string sentence = "我们的团队每天都在改变工作方式，因为小实验有用。";
  auto doc = *write_captions_ass(caption({{0, 2000, {{"你好", 0, 400}, {sentence, 500, 1500}}}}, active), no_font(),
                                 1080, 1920);
  // em 108 without a font: 62.64 px a character, 15 to the 950.4 px a line may take. The
  // sentence takes lines of its own, and the comma stays with the character before it.
  const std::vector<std::string> lines{"你好", "我们的团队每天都在改变工作方", "式，因为小实验有用。"};
  // At 62.64 px each, 15 characters take 939.6 px and a 16th would pass 950.4. The first sentence
  // line still holds only 14, because 式 moves down with the comma that may not begin a line.
  auto shown = drawn_events(doc, "Dialogue: 3,");
  ASSERT_EQ(shown.size(), 9u) << doc;  // the three lines for each word's span and the page's rest
  // Events come span by span with the three lines in order, so the remainder by 3 picks the line.
  for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], lines[i % 3]);
  for (const auto& line : lines) EXPECT_LE(measure_text(font_metrics(std::nullopt), line) * 108, 950.4) << line;
  // While the sentence is spoken it is highlighted on both of its lines.
  const std::string on = "{\\1c&H0AD6FF&}", off = "{\\1c&HFFFFFF&}";
  for (const auto& line : lines_of(doc)) {
    // The sentence starts at 500 ms, so only the events of its own span are examined.
    if (!line.starts_with("Dialogue: 3,0:00:00.50,")) continue;
    std::string plain;
    // Starts after the leading position block and collects what lies outside each pair of
    // highlight tags. On the sentence's two lines nothing may remain, while the line with the
    // other word stays wholly plain.
    for (std::size_t at = line.find("}") + 1; at < line.size();) {
      auto tagged = line.find(on, at);
      plain += line.substr(at, tagged == std::string::npos ? std::string::npos : tagged - at);
      if (tagged == std::string::npos) break;
      at = line.find(off, tagged) + off.size();
    }
    EXPECT_TRUE(plain == "你好" || plain.empty()) << line;
  }
}

// Neighbouring Chinese or Japanese words are joined directly, but a Latin word keeps a space on
// both sides, even next to them.
TEST(CaptionAss, ChineseAndJapaneseWordsOfAPageAreWrittenWithoutSpaces) {
  CaptionActive active;
  active.color = "#ffd60a";
  auto doc = *write_captions_ass(
      caption({{0, 2000, {{"今天", 0, 400}, {"我们", 400, 800}, {"ok", 900, 1200}, {"です。", 1300, 1600}}}}, active),
      no_font(), 1080, 1920);
  auto shown = drawn_events(doc, "Dialogue: 3,");
  ASSERT_FALSE(shown.empty());
  for (const auto& line : shown) EXPECT_EQ(line, "今天我们 OK です。");
  // The spoken word's colour still changes where it starts and ends.
  EXPECT_NE(doc.find("今天{\\1c&H0AD6FF&}我们{\\1c&HFFFFFF&} OK"), std::string::npos) << doc;
}

// The first page begins at 5000, after the caption's end at 4000, and the second has no words.
// With nothing left to show, the result is an empty optional and not a script without events.
TEST(CaptionAss, NoScriptWithoutAVisiblePage) {
  auto c = caption({{5000, 6000, {{"late", 5000, 5500}}}, {0, 100, {}}}, std::nullopt);
  c.tl_end_ms = 4000;
  EXPECT_FALSE(write_captions_ass(c, no_font(), 1080, 1920));
}

}  // namespace
