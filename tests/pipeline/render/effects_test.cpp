/*
 * Checks the text of the FFmpeg filters that recolour a clip and lay a watermark over it. Colour
 * looks become one comma-joined chain limited to time windows. A watermark becomes a scale filter
 * plus overlay options, provided that its image file is usable. Most checks compare whole strings,
 * so number formatting and option order are part of what is fixed here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pipeline/render/effects.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pipeline::render;

TEST(ColorEffects, OnlyTheKnownLooksGiveFilters) {
  for (const char* name : {"BW", "sepia", "original", ""}) EXPECT_FALSE(color_effect_filter(name)) << name;
  EXPECT_EQ(*color_effect_filter("bw"), "eq=saturation=0:contrast=1.12");
  EXPECT_FALSE(color_fx_filter({}));
  // A span that ends where it starts gives no filter at all, unlike a timed watermark.
  EXPECT_FALSE(color_fx_filter({{"bw", 1000, 1000}}));
  EXPECT_FALSE(color_fx_filter({{"sepia", 0, 1000}}));
}

// The warm look is two filters, and each needs its own enable; without it, the second would
// recolour the whole clip. Milliseconds are written as seconds with three decimals.
TEST(ColorEffects, EveryPartCarriesItsWindowAndLooksRunInStartOrder) {
  EXPECT_EQ(*color_fx_filter({{"warm", 1000, 3500}}),
            "colorchannelmixer=rr=0.830:rg=0.215:rb=0.053:gr=0.098:gg=0.912:gb=0.047:br=0.076:bg=0.150:bb=0.757:"
            "enable='between(t,1.000,3.500)',eq=saturation=1.4:brightness=0.015:enable='between(t,1.000,3.500)'");
  EXPECT_EQ(*color_fx_filter({{"vivid", 5000, 8000}, {"bw", 0, 2000}}),
            "eq=saturation=0:contrast=1.12:enable='between(t,0.000,2.000)',"
            "eq=saturation=1.6:contrast=1.08:enable='between(t,5.000,8.000)'");
}

// Size is a percentage of the video width, clamped to 4 to 40: 12% of 1080 is 129.6, rounded to
// 130, and 2 becomes 4, giving 40 of 1000. The result is at least 1 pixel, as 4% of 10 shows.
// Opacity of 100 or more leaves out the alpha step.
TEST(Watermark, ScaleClampsSizeAndAddsAlphaBelowFullOpacity) {
  struct Case {
    std::uint32_t size, opacity, width;
    const char* want;
  } cases[] = {
      {12, 80, 1080, "format=rgba,scale=130:-1,colorchannelmixer=aa=0.80"},
      {2, 100, 1000, "format=rgba,scale=40:-1"},
      {99, 250, 1000, "format=rgba,scale=400:-1"},
      {4, 0, 10, "format=rgba,scale=1:-1,colorchannelmixer=aa=0.00"},
      {10, 99, 1000, "format=rgba,scale=100:-1,colorchannelmixer=aa=0.99"},
  };
  for (const auto& c : cases) EXPECT_EQ(watermark_scale_filter(c.size, c.opacity, c.width), c.want);
}

class WatermarkFiles : public ::testing::Test {
 protected:
  // Must stay declared before dir, which is initialised from it.
  test_support::TempDir work{"brolvek-watermark"};
  const fs::path& dir = work.path();
  std::string touch(const std::string& name) {
    std::ofstream(dir / name) << "x";
    return (dir / name).string();
  }
};

TEST_F(WatermarkFiles, OnlyExistingImagesOfTheFourTypesAreUsed) {
  for (const char* ok : {"logo.PNG", "logo.Jpeg", "logo.WEBP", "logo.jpg"})
    EXPECT_EQ(watermark_image_path(touch(ok)), (dir / ok).string());
  // Only the last extension counts, and a bare .png is a file name without one.
  for (const char* bad : {"logo.gif", "logo", "logo.png.txt", ".png"}) EXPECT_FALSE(watermark_image_path(touch(bad)));
  EXPECT_FALSE(watermark_image_path((dir / "missing.png").string()));
  EXPECT_FALSE(watermark_image_path(std::nullopt));
}

TEST_F(WatermarkFiles, PlanWatermarkIsCentredAndTimed) {
  auto logo = touch("logo.png");
  // Positions here are fractions from 0 to 1, while the branding variant below takes percentages;
  // both place the image's centre.
  auto overlay = timed_watermark_overlay(1080, logo, 0.85, 0.08, 12, 80, 0, 12340);
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->scale_filter, "format=rgba,scale=130:-1,colorchannelmixer=aa=0.80");
  EXPECT_EQ(overlay->overlay_options,
            "x=(W*85.00/100)-(w/2):y=(H*8.00/100)-(h/2):eval=init:enable='gte(t,0.000)*lt(t,12.340)'");
  // Positions outside the frame are clamped, -0.2 to 0% and 1.7 to 100%. The window excludes its
  // end, so equal times match no frame.
  auto clamped = timed_watermark_overlay(1080, logo, -0.2, 1.7, 12, 100, 5000, 5000);
  ASSERT_TRUE(clamped);  // an empty span still overlays, never visibly
  EXPECT_EQ(clamped->overlay_options,
            "x=(W*0.00/100)-(w/2):y=(H*100.00/100)-(h/2):eval=init:enable='gte(t,5.000)*lt(t,5.000)'");
  auto branding = branding_watermark_overlay(1080, logo, 85.0, 8.0, 12, 100);
  ASSERT_TRUE(branding);
  EXPECT_EQ(branding->overlay_options, "x=(W*85.00/100)-(w/2):y=(H*8.00/100)-(h/2):eval=init");
  EXPECT_FALSE(branding_watermark_overlay(1080, touch("logo.gif"), 85.0, 8.0, 12, 100));
}

}  // namespace
