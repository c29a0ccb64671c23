// Captions and texts drawn by the real subtitle renderer. Hebrew and Arabic:
// with the default look (letter spacing on, the spoken word highlighted) the
// words must read as the renderer draws them with no spacing and no tags at
// all, joined and in right-to-left order. Markup typed by the user is drawn,
// never obeyed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clients/ffmpeg_tool.hpp"
#include "domain/text_style.hpp"
#include "pipeline/captions/emit/captions.hpp"
#include "pipeline/captions/texts.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pipeline::captions;
using namespace domain::plan;

constexpr std::uint32_t kWidth = 540, kHeight = 960;

const fs::path& work_dir() {
  static const fs::path dir = test_support::process_temp_dir("brolvek-rtl");
  return dir;
}

SubtitleFont anton() {
  return load_subtitle_font("Anton", 400, fs::path(BROLVEK_BINARY_DIR) / "fonts", work_dir() / "no-user-fonts");
}

// The band around the middle of the frame at `at_secs`, drawn over a blue
// background, shrunk by half: true where the letters' bright fill is.
std::vector<bool> letters(const std::string& script, const fs::path& fonts_dir, double at_secs) {
  static int n = 0;
  const fs::path file = work_dir() / ("script" + std::to_string(n++) + ".ass");
  std::ofstream(file) << script;
  auto run = clients::ffmpeg::run_captured(
      "/usr/bin/ffmpeg",
      {"-v", "error", "-nostdin", "-f", "lavfi", "-i", "color=c=0x336699:s=540x960:d=3", "-vf",
       "ass=filename=" + file.string() + ":fontsdir=" + fonts_dir.string() +
           ",crop=540:200:0:380,scale=270:100:flags=area,format=gray",
       "-ss", std::to_string(at_secs), "-frames:v", "1", "-f", "rawvideo", "pipe:1"},
      60'000);
  std::vector<bool> mask;
  if (!run || !run->success()) return mask;
  for (char c : run->out) mask.push_back(static_cast<unsigned char>(c) > 160);
  return mask;
}

// Differing pixels per lit pixel of the reference.
double difference(const std::vector<bool>& drawn, const std::vector<bool>& reference) {
  std::size_t lit = 0, differing = 0;
  for (std::size_t i = 0; i < reference.size() && i < drawn.size(); ++i) {
    lit += reference[i];
    differing += reference[i] != drawn[i];
  }
  return lit == 0 || drawn.size() != reference.size() ? 1e9 : static_cast<double>(differing) / lit;
}

domain::plan::PlanCaption three_words(const std::vector<std::string>& words, domain::text_style::CaptionStyle style) {
  domain::plan::PlanCaption c;
  c.tl_start_ms = 0;
  c.tl_end_ms = 3000;
  c.x = 0.5;
  c.y = 0.5;
  c.size = 50;
  c.style = std::move(style);
  c.pages = {{0, 3000, {{words[0], 0, 900}, {words[1], 1000, 1900}, {words[2], 2000, 2900}}}};
  return c;
}

struct Script {
  const char* name;
  std::vector<std::string> words;
};

const Script kScripts[] = {
    {"Hebrew", {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "\xd7\xa2\xd7\x95\xd7\x9c\xd7\x9d", "\xd7\x99\xd7\xa4\xd7\x94"}},
    {"Arabic",
     {"\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7", "\xd8\xa8\xd8\xa7\xd9\x84\xd8\xb9\xd8\xa7\xd9\x84\xd9\x85",
      "\xd8\xa7\xd9\x84\xd8\xac\xd9\x85\xd9\x8a\xd9\x84"}},
};

// Reversed or unjoined letters differ from the reference by more than its
// own lit area; the same words drawn right differ only by the spaces' spacing
// and the highlight's antialiasing (about a third).
constexpr double kSameWords = 0.6;

TEST(RightToLeftCaptions, TheDefaultLookKeepsOrderAndJoining) {
  const auto font = anton();
  for (const auto& script : kScripts) {
    SCOPED_TRACE(script.name);
    auto plain = domain::text_style::default_caption_style();
    plain.base.tracking.reset();
    plain.active.reset();
    auto reference = letters(*write_captions_ass(three_words(script.words, plain), font, kWidth, kHeight), font.dir, 1.5);
    ASSERT_GT(std::count(reference.begin(), reference.end(), true), 200) << "no font draws these letters";

    // The middle word is highlighted at 1.5 s, which splits the line.
    auto styled = three_words(script.words, domain::text_style::default_caption_style());
    ASSERT_TRUE(styled.style.base.tracking && *styled.style.base.tracking > 0);
    auto drawn = letters(*write_captions_ass(styled, font, kWidth, kHeight), font.dir, 1.5);
    EXPECT_LT(difference(drawn, reference), kSameWords);
  }
}

TEST(RightToLeftCaptions, TextsWithLetterSpacingKeepOrderAndJoining) {
  const auto font = anton();
  for (const auto& script : kScripts) {
    SCOPED_TRACE(script.name);
    domain::plan::PlanText text;
    text.content = script.words[0] + " " + script.words[1] + " " + script.words[2];
    text.tl_start_ms = 0;
    text.tl_end_ms = 3000;
    text.x = 0.5;
    text.y = 0.5;
    text.size = 50;
    text.style.color = "#ffffff";
    auto reference = letters(write_texts_ass({{text, font}}, kWidth, kHeight).at(0).document, font.dir, 1.5);
    ASSERT_GT(std::count(reference.begin(), reference.end(), true), 200) << "no font draws these letters";
    text.style.tracking = 0.01;
    auto drawn = letters(write_texts_ass({{text, font}}, kWidth, kHeight).at(0).document, font.dir, 1.5);
    EXPECT_LT(difference(drawn, reference), kSameWords);
  }
}

TEST(TypedMarkup, AnOverrideBlockInATextIsDrawnNotObeyed) {
  const auto font = anton();
  auto lit = [&](const std::string& content) {
    domain::plan::PlanText text;
    text.content = content;
    text.tl_start_ms = 0;
    text.tl_end_ms = 3000;
    text.x = 0.5;
    text.y = 0.5;
    text.size = 50;
    text.style.color = "#ffffff";
    auto mask = letters(write_texts_ass({{text, font}}, kWidth, kHeight).at(0).document, font.dir, 1.5);
    return std::count(mask.begin(), mask.end(), true);
  };
  const auto plain = lit("HIDDEN");
  ASSERT_GT(plain, 200) << "no font draws these letters";
  // Obeyed, the block would make the whole line transparent.
  EXPECT_GT(lit("{\\alpha&HFF&}HIDDEN"), plain);
}

}  // namespace
