/*
 * Writes a step function as nested if(lt(...)) text, splitting the range at its middle breakpoint
 * on each call until one value is left.
 */
#include "pipeline/expr.hpp"

namespace pipeline::expr {

std::string build_piecewise_expr(std::string_view var, std::string_view separator,
                                 std::span<const std::string> breakpoints, std::span<const std::string> values,
                                 std::size_t lo, std::size_t hi) {
  if (lo >= hi) return values[lo];
  // For values 0..2 mid is 1: below breakpoint 1 values 0..1 remain, otherwise value 2.
  std::size_t mid = lo + (hi - lo) / 2;
  std::string out = "if(lt(";
  out += var;
  out += separator;
  out += breakpoints[mid];
  out += ')';
  out += separator;
  out += build_piecewise_expr(var, separator, breakpoints, values, lo, mid);
  out += separator;
  out += build_piecewise_expr(var, separator, breakpoints, values, mid + 1, hi);
  out += ')';
  return out;
}

}  // namespace pipeline::expr
