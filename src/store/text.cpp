/*
 * Escapes LIKE wildcards byte by byte, so "50%_a" comes out as "50\%\_a".
 */
#include "store/text.hpp"

namespace store::text {

std::string escape_like(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace store::text
