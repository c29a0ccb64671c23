#include "commands/download.hpp"

#include <gtest/gtest.h>

namespace {

TEST(YtDlpProgress, MarkerLines) {
  using commands::download::parse_ytdlp_progress;
  EXPECT_EQ(parse_ytdlp_progress("[brprog] 42.5%"), 0.425);
  EXPECT_EQ(parse_ytdlp_progress("x [brprog]  7.0%% [brprog] 99%"), 0.07);
  EXPECT_EQ(parse_ytdlp_progress("[brprog]150%"), 1.0);
  EXPECT_EQ(parse_ytdlp_progress("[brprog]-3%"), 0.0);
  EXPECT_FALSE(parse_ytdlp_progress("[download]  42.5%"));
  EXPECT_FALSE(parse_ytdlp_progress("[brprog] N/A%"));
  EXPECT_FALSE(parse_ytdlp_progress("[brprog]"));
}

}  // namespace
