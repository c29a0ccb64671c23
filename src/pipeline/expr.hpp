#pragma once
// Piecewise expressions for ffmpeg's expression language: value j holds while
// breakpoint j-1 <= v < breakpoint j, written as a balanced tree of
// if(lt(...)) tests so that a track of n pieces costs about log2(n) tests per
// frame. The crop-window tracks and the volume envelopes are built on it.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace pipeline::expr {

// Values lo..hi over the breakpoints between them; `separator` is "," or, for
// an expression standing unquoted in a filter's options, "\,". Callers pass
// one value more than breakpoints. At a breakpoint exactly the later value
// applies.
std::string build_piecewise_expr(std::string_view var, std::string_view separator,
                                 std::span<const std::string> breakpoints, std::span<const std::string> values,
                                 std::size_t lo, std::size_t hi);

}  // namespace pipeline::expr
