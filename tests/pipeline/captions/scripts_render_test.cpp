// Captions and texts in the scripts users type, drawn by the real subtitle
// renderer with the fallback order a render gives it. Chinese, Hindi, Thai,
// Hebrew, Arabic and emoji must come out as letters, not as the renderer's
// own drawing of a missing glyph (what every one of them was before fonts
// for them were installed); right-to-left words keep their order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clients/ffmpeg_render.hpp"
#include "clients/ffmpeg_run.hpp"
#include "config/assets.hpp"
#include "domain/text_style.hpp"
#include "error/text.hpp"
#include "pipeline/captions/emit/captions.hpp"
#include "pipeline/captions/glyphs.hpp"
#include "pipeline/captions/texts.hpp"
#include "platform/font_fallback.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pipeline::captions;
using namespace domain::plan;

constexpr std::uint32_t kWidth = 540, kHeight = 960;
constexpr int kBandWidth = 270, kBandHeight = 100;  // the middle band, shrunk by half

const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = test_support::process_temp_dir("brolvek-scripts");
    config::assets::set_root(d / "assets");  // ffmpeg from the PATH
    return d;
  }();
  return dir;
}

SubtitleFont anton() {
  return load_subtitle_font("Anton", 400, fs::path(BROLVEK_BINARY_DIR) / "fonts", work_dir() / "no-user-fonts");
}

// The middle band of the frame as the renderer draws `script` over a blue
// background: true where the letters' bright fill is.
std::vector<bool> letters(const std::string& script, const fs::path& fonts_dir) {
  static int n = 0;
  const auto stem = work_dir() / ("script" + std::to_string(n++));
  std::ofstream(stem.string() + ".ass") << script;
  const auto config = work_dir() / "fonts.conf";
  std::ofstream(config) << fallback_config_text();
  const auto out = stem.string() + ".gray";
  auto ran = clients::ffmpeg_run::run_ffmpeg(
      {"-v", "error", "-nostdin", "-f", "lavfi", "-i", "color=c=0x336699:s=540x960:d=1", "-vf",
       clients::ffmpeg::ass_filter(stem.string() + ".ass", fonts_dir.string()) +
           ",crop=540:200:0:380,scale=270:100:flags=area,format=gray",
       "-frames:v", "1", "-f", "rawvideo", "-y", out},
      0, nullptr, {{"FONTCONFIG_FILE", config.string()}});
  std::vector<bool> mask;
  if (!ran) return mask;
  std::ifstream in(out, std::ios::binary);
  for (char c; in.get(c);) mask.push_back(static_cast<unsigned char>(c) > 160);
  return mask;
}

std::size_t lit(const std::vector<bool>& mask) { return static_cast<std::size_t>(std::count(mask.begin(), mask.end(), true)); }

// Differing pixels per lit pixel of the reference.
double difference(const std::vector<bool>& drawn, const std::vector<bool>& reference) {
  if (drawn.size() != reference.size() || lit(reference) == 0) return 0;
  std::size_t differing = 0;
  for (std::size_t i = 0; i < reference.size(); ++i) differing += reference[i] != drawn[i];
  return static_cast<double>(differing) / static_cast<double>(lit(reference));
}

// Every character that needs a glyph replaced by one that no font has.
std::string as_missing_glyphs(const std::string& text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    auto cp = error::text::decode(text, pos);
    if (cp.valid && needs_glyph(cp.value)) error::text::append_utf8(out, 0x10FFFD);
    else out += text.substr(pos, cp.size);
    pos += cp.size;
  }
  return out;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  for (std::size_t start = 0; start <= text.size();) {
    auto end = std::min(text.find(' ', start), text.size());
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

std::string caption_script(const std::string& text, const SubtitleFont& font) {
  domain::plan::PlanCaption c;
  c.tl_end_ms = 1000;
  c.x = 0.5;
  c.y = 0.5;
  c.size = 50;
  c.style = domain::text_style::default_caption_style();
  c.style.active.reset();  // every word in the fill colour
  domain::plan::PlanPage page{0, 1000, {}};
  for (const auto& w : words_of(text)) page.words.push_back({w, 0, 1000});
  c.pages = {page};
  return *write_captions_ass(c, font, kWidth, kHeight);
}

std::string text_script(const std::string& content, const SubtitleFont& font) {
  domain::plan::PlanText t;
  t.content = content;
  t.tl_end_ms = 1000;
  t.x = 0.5;
  t.y = 0.5;
  t.size = 50;
  t.style.color = "#ffffff";
  return write_texts_ass({{t, font}}, kWidth, kHeight).at(0).document;
}

struct Sample {
  const char* script;
  std::string text;
};

const Sample kSamples[] = {
    {"Chinese", "你好 世界"},       {"Hindi", "नमस्ते दुनिया"}, {"Thai", "สวัสดี ชาวโลก"},
    {"Hebrew", "שלום עולם"},        {"Arabic", "مرحبا بالعالم"}, {"emoji", "🎉 👍🏽"},
};

// Boxes drawn where letters belong match the reference almost pixel for
// pixel (the shaping scripts' boxes sit a little differently, at most a
// third); letters differ from boxes by more than the boxes' own area.
constexpr double kNotBoxes = 0.8;

TEST(ScriptsRendered, CaptionsAndTextsInEveryScriptAreDrawnWithRealGlyphs) {
  const auto font = anton();
  for (const auto& s : kSamples) {
    SCOPED_TRACE(s.script);
    auto boxes = letters(caption_script(as_missing_glyphs(s.text), font), font.dir);
    ASSERT_GT(lit(boxes), 100u) << "the renderer drew no missing-glyph boxes";
    auto caption = letters(caption_script(s.text, font), font.dir);
    EXPECT_GT(lit(caption), 100u);
    EXPECT_GT(difference(caption, boxes), kNotBoxes);

    auto text_boxes = letters(text_script(as_missing_glyphs(s.text), font), font.dir);
    ASSERT_GT(lit(text_boxes), 100u);
    auto text = letters(text_script(s.text, font), font.dir);
    EXPECT_GT(lit(text), 100u);
    EXPECT_GT(difference(text, text_boxes), kNotBoxes);
  }
}

// Where the ink lies across the band: its centre of mass, the middle of its
// extent, and the middle of the widest empty gap inside it, in band columns.
struct Ink {
  double centre = 0, middle = 0, gap = 0;
};

Ink ink_of(const std::vector<bool>& mask) {
  std::vector<bool> column(kBandWidth, false);
  double sum = 0, count = 0;
  for (int y = 0; y < kBandHeight; ++y)
    for (int x = 0; x < kBandWidth; ++x)
      if (mask[static_cast<std::size_t>(y * kBandWidth + x)]) {
        column[static_cast<std::size_t>(x)] = true;
        sum += x;
        count += 1;
      }
  int left = 0, right = kBandWidth - 1;
  while (left < right && !column[static_cast<std::size_t>(left)]) ++left;
  while (right > left && !column[static_cast<std::size_t>(right)]) --right;
  Ink ink{count > 0 ? sum / count : 0, (left + right) / 2.0, 0};
  int best = 0;
  for (int x = left, run = 0; x <= right; ++x) {
    run = column[static_cast<std::size_t>(x)] ? 0 : run + 1;
    if (run > best) {
      best = run;
      ink.gap = x - (run - 1) / 2.0;
    }
  }
  return ink;
}

TEST(ScriptsRendered, RightToLeftWordsKeepTheirOrder) {
  // A one-letter word, then a long one: read right to left, the gap between
  // them lies right of the middle.
  const Sample samples[] = {{"Hebrew", "ו ששששש"}, {"Arabic", "ا ششششش"}};
  const auto font = anton();
  for (const auto& s : samples) {
    SCOPED_TRACE(s.script);
    for (const auto& script : {caption_script(s.text, font), text_script(s.text, font)}) {
      auto mask = letters(script, font.dir);
      ASSERT_GT(lit(mask), 100u);
      auto ink = ink_of(mask);
      EXPECT_GT(ink.gap, ink.middle + 20) << "the words are drawn left to right";
    }
  }
}

TEST(ScriptsRendered, TheSpokenWordsBoxSitsOnThatWordInEitherDirection) {
  // Dark letters; only the first word's box is bright while it is spoken.
  auto boxed = [](const std::vector<std::string>& words) {
    domain::plan::PlanCaption c;
    c.tl_end_ms = 1000;
    c.x = 0.5;
    c.y = 0.5;
    c.size = 50;
    c.style.base.color = "#000000";
    c.style.active = domain::text_style::CaptionActive{};
    c.style.active->color = "#000000";
    c.style.active->box = domain::text_style::TextBox{"#ffffff", 1, 0.2, 0.1, 0.1};
    c.pages = {{0, 1000, {{words[0], 0, 300}, {words[1], 300, 600}, {words[2], 600, 1000}}}};
    return c;
  };
  const auto font = anton();
  struct Case {
    const char* name;
    std::vector<std::string> words;
    bool first_word_on_the_right;
  } cases[] = {
      {"Latin", {"one", "two", "three"}, false},
      {"Hebrew", {"שלום", "עולם", "יפה"}, true},
      {"Arabic", {"مرحبا", "بالعالم", "الجميل"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mask = letters(*write_captions_ass(boxed(c.words), font, kWidth, kHeight), font.dir);
    ASSERT_GT(lit(mask), 100u) << "no box drawn";
    auto centre = ink_of(mask).centre;
    if (c.first_word_on_the_right) EXPECT_GT(centre, kBandWidth / 2.0 + 20);
    else EXPECT_LT(centre, kBandWidth / 2.0 - 20);
  }
}

// The ink's leftmost and rightmost lit columns, in band columns; none lit gives 0.
double ink_width(const std::vector<bool>& mask) {
  int left = kBandWidth, right = -1;
  for (int y = 0; y < kBandHeight; ++y)
    for (int x = 0; x < kBandWidth; ++x)
      if (mask[static_cast<std::size_t>(y * kBandWidth + x)]) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
  return right < left ? 0 : right - left + 1;
}

TEST(ScriptsRendered, AWordIsMeasuredAsWideAsItIsDrawn) {
  // Arabic letters join into forms far narrower than their isolated ones;
  // Chinese is drawn from a fallback font sized to the style's font size.
  // A measure off by more than the glyphs' side bearings wraps lines the
  // preview keeps whole.
  const auto font = anton();
  const auto metrics = font_metrics(font.data);
  const double em_px = em_size(50, kWidth, kHeight);
  const Sample samples[] = {{"Arabic", "البرنامج"}, {"Arabic, long", "والمستشفيات"}, {"Chinese", "今天我们"},
                            {"Latin", "WAVY"}};
  for (const auto& s : samples) {
    SCOPED_TRACE(s.script);
    auto mask = letters(text_script(s.text, font), font.dir);
    ASSERT_GT(lit(mask), 100u);
    double drawn = ink_width(mask) * 2;  // the band is shrunk by half
    double measured = measure_text(metrics, s.text) * em_px;
    EXPECT_NEAR(measured, drawn, 0.08 * drawn) << "measured " << measured << " px, drawn " << drawn << " px";
  }
}

TEST(ScriptsRendered, FallbackLettersAreDrawnAtTheStylesEmAsThePreviewDrawsThem) {
  // The browser draws every font of the preview's list at the style's font
  // size; the renderer's own sizing would draw Chinese about a sixth larger
  // and Arabic a fifth smaller under Anton.
  const auto font = anton();
  const double em_px = em_size(50, kWidth, kHeight);
  const Sample samples[] = {{"Chinese", "今天我们谈谈"}, {"Arabic", "البرنامج"}, {"Arabic, long", "والمستشفيات"}};
  for (const auto& s : samples) {
    SCOPED_TRACE(s.script);
    std::u32string chars;
    for (std::size_t pos = 0; pos < std::string_view(s.text).size();) {
      auto cp = error::text::decode(s.text, pos);
      chars += cp.value;
      pos += cp.size;
    }
    double at_em = 0;
    for (const auto& run : platform::font_fallback::fallback_runs(fallback_config_text(), chars)) {
      ASSERT_GT(run.height, 0) << "no installed font has these letters";
      at_em += run.advance * em_px;
    }
    double drawn = ink_width(letters(text_script(s.text, font), font.dir)) * 2;
    EXPECT_NEAR(drawn, at_em, 0.06 * at_em) << "drawn " << drawn << " px, the font at the style's em " << at_em << " px";
  }
}

TEST(ScriptsRendered, WordsInAFallbackFontWrapInsideTheFrame) {
  // Measured as narrow Latin letters, three of the Chinese words would share
  // a line and run off both sides of the frame; the Thai sentence, one word
  // to the space splitter, would stand on one line far wider than the frame.
  const auto font = anton();
  std::string chinese;
  for (int i = 0; i < 6; ++i) chinese += (i ? " " : "") + std::string("你好世界");
  const Sample samples[] = {{"Chinese", chinese}, {"Thai", "วันนี้เราจะมาพูดคุยเรื่องการทำอาหาร"}};
  for (const auto& s : samples) {
    SCOPED_TRACE(s.script);
    for (const auto& script : {text_script(s.text, font), caption_script(s.text, font)}) {
      auto mask = letters(script, font.dir);
      ASSERT_GT(lit(mask), 100u);
      std::size_t at_edges = 0;
      for (int y = 0; y < kBandHeight; ++y)
        for (int x : {0, 1, 2, kBandWidth - 3, kBandWidth - 2, kBandWidth - 1})
          at_edges += mask[static_cast<std::size_t>(y * kBandWidth + x)];
      EXPECT_EQ(at_edges, 0u);
    }
  }
}

}  // namespace

namespace {

TEST(ScriptsRendered, FallbackLettersTakeTheStylesWeight) {
  // The browser draws letters the style's font lacks from the fallback
  // family's face nearest the style's weight: bold under a semi-bold style.
  // Drawn or measured regular, they wrap lines the preview breaks elsewhere
  // (bold Devanagari is a tenth wider than regular).
  const auto fonts = fs::path(BROLVEK_BINARY_DIR) / "fonts";
  const auto regular = load_subtitle_font("Inter", 400, fonts, work_dir() / "no-user-fonts");
  const auto semibold = load_subtitle_font("Inter", 600, fonts, work_dir() / "no-user-fonts");
  const auto metrics = font_metrics(semibold.data);
  ASSERT_EQ(metrics.weight, 600);

  const double em_px = em_size(50, kWidth, kHeight);
  const Sample samples[] = {{"Hebrew", "המחיר הוא"}, {"Thai", "วันนี้เรา"}, {"Hindi", "आज हम"}};
  for (const auto& s : samples) {
    SCOPED_TRACE(s.script);
    auto light = letters(text_script(s.text, regular), regular.dir);
    auto heavy = letters(text_script(s.text, semibold), semibold.dir);
    ASSERT_GT(lit(light), 100u);
    EXPECT_GT(static_cast<double>(lit(heavy)), 1.15 * static_cast<double>(lit(light))) << "drawn at the regular weight";
    double drawn = ink_width(heavy) * 2;
    double measured = measure_text(metrics, s.text) * em_px;
    EXPECT_NEAR(measured, drawn, 0.06 * drawn) << "measured " << measured << " px, drawn " << drawn << " px";
  }
}

}  // namespace
