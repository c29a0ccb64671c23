#include "store/text.hpp"

#include <locale.h>
#include <wctype.h>

namespace store::text {

namespace {

struct Decoded {
  char32_t value;
  std::size_t size;  // 1 for a byte that does not start valid UTF-8
  bool valid;
};

Decoded decode(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t size = lead >= 0xF0 && lead < 0xF5 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  if (size == 0 || pos + size > s.size()) return {lead, 1, false};
  char32_t value = lead & (0x7F >> size);
  for (std::size_t i = 1; i < size; ++i) {
    unsigned char c = byte(pos + i);
    if ((c & 0xC0) != 0x80) return {lead, 1, false};
    value = (value << 6) | (c & 0x3F);
  }
  bool overlong = (size == 3 && value < 0x800) || (size == 4 && value < 0x10000);
  if (overlong || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {lead, 1, false};
  return {value, size, true};
}

void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The C.UTF-8 locale gives the Unicode case tables whatever the process locale is.
locale_t unicode_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    Decoded d = decode(s, start);
    if (!d.valid || !is_white_space(d.value)) break;
    start += d.size;
  }
  std::size_t end = start;
  for (std::size_t pos = start; pos < s.size();) {
    Decoded d = decode(s, pos);
    pos += d.size;
    if (!d.valid || !is_white_space(d.value)) end = pos;
  }
  return s.substr(start, end - start);
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = unicode_locale();
  for (std::size_t pos = 0; pos < s.size();) {
    Decoded d = decode(s, pos);
    if (!d.valid) {
      out += s[pos];
    } else if (d.value == 0x130) {
      // Capital I with dot above lowers to "i" and a combining dot.
      out += "i\xCC\x87";
    } else if (d.value < 0x80) {
      out += static_cast<char>(d.value >= 'A' && d.value <= 'Z' ? d.value + 32 : d.value);
    } else {
      char32_t lowered = loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(d.value), loc)) : d.value;
      encode(lowered, out);
    }
    pos += d.size;
  }
  return out;
}

std::size_t length(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < s.size(); pos += decode(s, pos).size) ++count;
  return count;
}

std::string_view prefix(std::string_view s, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < s.size(); ++n) pos += decode(s, pos).size;
  return s.substr(0, pos);
}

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
