#include "store/text.hpp"

#include <locale.h>
#include <wctype.h>

#include "error/text.hpp"

namespace store::text {

namespace {

// The C.UTF-8 locale gives the Unicode case tables whatever the process locale is.
locale_t unicode_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string_view trim(std::string_view s) { return error::text::trim(s); }

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = unicode_locale();
  for (std::size_t pos = 0; pos < s.size();) {
    error::text::CodePoint d = error::text::decode(s, pos);
    if (!d.valid) {
      out += s[pos];
    } else if (d.value == 0x130) {
      // Capital I with dot above lowers to "i" and a combining dot.
      out += "i\xCC\x87";
    } else if (d.value < 0x80) {
      out += static_cast<char>(d.value >= 'A' && d.value <= 'Z' ? d.value + 32 : d.value);
    } else {
      char32_t lowered = loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(d.value), loc)) : d.value;
      error::text::append_utf8(out, lowered);
    }
    pos += d.size;
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = unicode_locale();
  for (std::size_t pos = 0; pos < s.size();) {
    error::text::CodePoint d = error::text::decode(s, pos);
    if (!d.valid) {
      out += s[pos];
    } else if (d.value == 0xDF) {
      out += "SS";  // sharp s has no single capital in the full mapping
    } else if (d.value < 0x80) {
      out += static_cast<char>(d.value >= 'a' && d.value <= 'z' ? d.value - 32 : d.value);
    } else {
      error::text::append_utf8(out, loc ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(d.value), loc)) : d.value);
    }
    pos += d.size;
  }
  return out;
}

std::size_t length(std::string_view s) { return error::text::length(s); }

std::string_view prefix(std::string_view s, std::size_t count) { return error::text::prefix(s, count); }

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
