/*
 * Pins the exact strings built for FFmpeg's volume filter, so any change in number format, nesting
 * or point clean-up shows up here. The first test covers the nested if() builder alone; the others
 * cover the filter text, which is a plain dB value or a per-frame expression.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pipeline/expr.hpp"
#include "pipeline/render/volume.hpp"

namespace {

using pipeline::render::volume_filter;

TEST(PiecewiseExpr, BalancedTreeTestsTheMiddleBreakpointFirst) {
  std::vector<std::string> one{"x0"};
  // The last two arguments are an inclusive range of pieces; a range of one yields that piece with
  // no test.
  EXPECT_EQ(pipeline::expr::build_piecewise_expr("v", ",", {}, one, 0, 0), "x0");
  std::vector<std::string> b{"b0", "b1"}, x{"x0", "x1", "x2"};
  EXPECT_EQ(pipeline::expr::build_piecewise_expr("v", ",", b, x, 0, 2), "if(lt(v,b1),if(lt(v,b0),x0,x1),x2)");
  std::vector<std::string> b4{"1", "2", "3", "4"}, x5{"a", "b", "c", "d", "e"};
  // Range 0..4 splits at index 2, breakpoint 3; then 0..2 splits at 2 and 3..4 at 4.
  EXPECT_EQ(pipeline::expr::build_piecewise_expr("t", "\\,", b4, x5, 0, 4),
            "if(lt(t\\,3)\\,if(lt(t\\,2)\\,if(lt(t\\,1)\\,a\\,b)\\,c)\\,if(lt(t\\,4)\\,d\\,e))");
}

TEST(VolumeFilter, ConstantForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double base;
    // A lone point adds its gain to the base everywhere: -10 + -3 = -13.
    std::vector<pipeline::render::EnvelopePoint> points;
    const char* want;
  } cases[] = {
      {-25, {}, "volume=-25.0dB"},
      {0, {}, "volume=0.0dB"},
      {-10, {{5, -3}}, "volume=-13.0dB"},
      {-25, {{nan, 1}, {2, inf}}, "volume=-25.0dB"},
      {-25, {{1, -6}, {1 + 0.5e-9, -3}}, "volume=-28.0dB"},  // near-duplicates: the later one wins
  };
  for (const auto& c : cases) EXPECT_EQ(volume_filter(c.base, c.points), c.want);
}

TEST(VolumeFilter, EnvelopeIsLinearInDbBetweenSortedPoints) {
  // Slope is (-6 - 0) / (2 - 0) = -3 dB per second, with end values held outside the points.
  auto want =
      "volume='pow(10,((-25.00)+if(lt(t,2.000),if(lt(t,0.000),(0.00),((0.00)+(-3.0000)*(t-0.000))),(-6.00)))/20)'"
      ":eval=frame";
  EXPECT_EQ(volume_filter(-25, {{0, 0}, {2, -6}}), want);
  EXPECT_EQ(volume_filter(-25, {{2, -6}, {0, 0}}), want);
  EXPECT_EQ(volume_filter(-25, {{2, -6}, {std::nan(""), 0}, {0, 0}}), want);
  // Equal gains still give the per-frame form, with slope zero.
  EXPECT_EQ(volume_filter(0, {{0, -4}, {1, -4}}),
            "volume='pow(10,((0.00)+if(lt(t,1.000),if(lt(t,0.000),(-4.00),((-4.00)+(0.0000)*(t-0.000))),(-4.00)))/20)'"
            ":eval=frame");
}

}  // namespace
