/*
 * Feeds fixed listing text to the parsers of ffmpeg's encoder and filter lists, and checks the
 * command that tries out one encoder. No ffmpeg is run. The parsers return sets of names, in which
 * detection can look up what a build offers.
 */
#include "clients/ffmpeg_encoders.hpp"

#include <gtest/gtest.h>

namespace ff = clients::ffmpeg;

namespace {

TEST(EncoderList, TakesNamesFromTheCapabilityColumn) {
  // A name counts only after six flags beginning with V, A or S. The heading, the legend, a
  // seven-flag row and a row without a name add nothing, and "\r\n" endings are accepted.
  const char* listing =
      "Encoders:\n"
      " V..... = Video\n"
      " ------\n"
      " V....D libx264              libx264 H.264 / AVC\r\n"
      " V..... h264_qsv             H.264 (Intel Quick Sync)\n"
      " A....D aac                  AAC\n"
      " S..... ass                  ASS subtitle\n"
      " VF..... toolong7            not six flags\n"
      " X..... other                unknown kind\n"
      " V.....\n";
  auto names = ff::parse_encoder_list(listing);
  for (const char* n : {"libx264", "h264_qsv", "aac", "ass"}) EXPECT_TRUE(names.contains(n)) << n;
  for (const char* n : {"toolong7", "other", "Encoders:"}) EXPECT_FALSE(names.contains(n)) << n;
}

TEST(FilterList, TakesTheTokenBeforeTheArrowColumn) {
  const char* listing =
      "Filters:\n"
      "  T.. = Timeline support\n"
      " .S. tonemap           V->V       Conversion to/from different dynamic ranges.\n"
      " .SC zscale            V->V       Apply resizing.\n"
      " ... scale_cuda        V->V       GPU accelerated video resizer\n"
      " V->V first\n"
      " ... a b->c\n";
  auto names = ff::parse_filter_list(listing);
  for (const char* n : {"tonemap", "zscale", "scale_cuda", "a"}) EXPECT_TRUE(names.contains(n)) << n;
  EXPECT_FALSE(names.contains("first"));
  // The exact size shows that neither the heading nor the "T.." legend slipped in.
  EXPECT_EQ(names.size(), 4u);
}

TEST(EncoderSmokeTest, OneTestFrameThrownAway) {
  // The null muxer writes no file, so the exit status is the result.
  EXPECT_EQ(ff::encoder_smoke_test_args(ff::EncoderBackend::Qsv),
            (ff::Args{"-hide_banner", "-nostdin", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=1",
                      "-frames:v", "1", "-c:v", "h264_qsv", "-f", "null", "-"}));
}

}  // namespace
