// The fallback configuration as fontconfig reads it: the chosen families come
// first, in their order, wherever the subtitle renderer asks for
// "sans-serif", ahead of the ones the system's own files add.
#include <gtest/gtest.h>

#include <fontconfig/fontconfig.h>

#include <string>
#include <vector>

#include "platform/font_fallback.hpp"

namespace {

// The families of fontconfig's sorted "sans-serif" list, as the subtitle
// renderer builds it for its per-character fallback.
std::vector<std::string> sans_serif_order(const std::string& config_text, std::size_t count) {
  std::vector<std::string> families;
  FcConfig* config = FcConfigCreate();
  if (!FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(config_text.c_str()), FcTrue) ||
      !FcConfigBuildFonts(config)) {
    FcConfigDestroy(config);
    return families;
  }
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  FcPatternAddBool(pattern, FC_OUTLINE, FcTrue);
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcPatternDel(pattern, FC_LANG);
  FcResult result;
  FcFontSet* sorted = FcFontSort(config, pattern, FcTrue, nullptr, &result);
  for (int i = 0; sorted && i < sorted->nfont && families.size() < count; ++i) {
    FcChar8* family = nullptr;
    if (FcPatternGetString(sorted->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch)
      families.emplace_back(reinterpret_cast<const char*>(family));
  }
  if (sorted) FcFontSetDestroy(sorted);
  FcPatternDestroy(pattern);
  FcConfigDestroy(config);
  return families;
}

TEST(FontFallback, TheChosenFamiliesLeadTheSansSerifOrder) {
  // Neither is fontconfig's own first choice for "sans-serif".
  const std::vector<std::string> chosen = {"Symbola", "Noto Sans Thai"};
  EXPECT_EQ(sans_serif_order(platform::font_fallback::config_text(chosen), 2), chosen);
  EXPECT_NE(sans_serif_order(platform::font_fallback::config_text({}), 1), std::vector<std::string>{"Symbola"});
}

TEST(FontFallback, AFamilyNameIsWrittenAsText) {
  auto text = platform::font_fallback::config_text({"Sans & <Serif>"});
  EXPECT_NE(text.find("<string>Sans &amp; &lt;Serif&gt;</string>"), std::string::npos) << text;
  EXPECT_FALSE(sans_serif_order(text, 1).empty()) << "fontconfig could not read it";
}

TEST(FontFallback, CoverageIsWhatSomeInstalledFontHas) {
  auto installed = platform::font_fallback::Coverage::installed();
  EXPECT_TRUE(installed->has(U'A'));
  EXPECT_TRUE(installed->has(0x4F60));   // 你
  EXPECT_FALSE(installed->has(0x10FFFD));  // private use: nobody's
}

}  // namespace
