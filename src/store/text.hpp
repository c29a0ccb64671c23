#pragma once
// The text rules the stores share: the program's Unicode rules of
// error/text.hpp under the stores' names, and escaping LIKE patterns.
#include <string>
#include <string_view>

#include "error/text.hpp"

namespace store::text {

using error::text::length;
using error::text::lower;
using error::text::prefix;
using error::text::trim;
using error::text::upper;

// A backslash before every "\", "%" and "_", for LIKE ... ESCAPE '\'.
std::string escape_like(std::string_view s);

}  // namespace store::text
