#include "error/text.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace error::text {

namespace {

// The character classes come from glibc's C.UTF-8 tables, independent of the
// process locale.
locale_t unicode_ctype() {
  static locale_t handle = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return handle;
}

bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_space(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

void append_utf8(std::string& out, char32_t c) {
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

CodePoint decode(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};
  const CodePoint invalid{lead, 1, false};
  std::size_t size = lead >= 0xF0 && lead < 0xF5 ? 4 : lead >= 0xE0 && lead < 0xF0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  if (size == 0 || pos + size > s.size()) return invalid;
  char32_t value = lead & (0x7F >> size);
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return invalid;
    value = (value << 6) | (byte(pos + i) & 0x3F);
  }
  const bool overlong = (size == 3 && value < 0x800) || (size == 4 && value < 0x10000);
  if (overlong || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return invalid;
  return {value, size, true};
}

namespace {

// One case mapping over UTF-8 text: the code point with a mapping of more
// than one character gets its text, ASCII is mapped by `ascii`, the rest by
// the C.UTF-8 table `wide`; a byte that is not UTF-8 is kept as it is.
template <class Ascii>
std::string map_case(std::string_view s, char32_t special, std::string_view special_text, Ascii ascii,
                     wint_t (*wide)(wint_t, locale_t)) {
  std::string out;
  out.reserve(s.size());
  auto ctype = unicode_ctype();
  for (std::size_t pos = 0; pos < s.size();) {
    const auto cp = decode(s, pos);
    if (!cp.valid) {
      out += s[pos];
    } else if (cp.value == special) {
      out += special_text;
    } else if (cp.value < 0x80) {
      out += ascii(static_cast<char>(cp.value));
    } else {
      append_utf8(out, ctype ? static_cast<char32_t>(wide(static_cast<wint_t>(cp.value), ctype)) : cp.value);
    }
    pos += cp.size;
  }
  return out;
}

}  // namespace

std::string lower(std::string_view s) {
  // Capital I with dot above lowers to "i" and a combining dot.
  return map_case(s, 0x130, "i\xCC\x87", [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; },
                  towlower_l);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string upper(std::string_view s) {
  // Sharp s has no single capital in the full mapping.
  return map_case(s, 0xDF, "SS", [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; },
                  towupper_l);
}

bool is_upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  auto ctype = unicode_ctype();
  return ctype != static_cast<locale_t>(0) && iswupper_l(static_cast<wint_t>(c), ctype);
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return is_ascii_alnum(c);
  auto ctype = unicode_ctype();
  return ctype != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(c), ctype);
}

bool is_cjk(char32_t c) {
  return (c >= 0x2E80 && c <= 0x2FDF) ||  // radicals
         (c >= 0x3000 && c <= 0x30FF) ||  // signs, punctuation, hiragana, katakana
         (c >= 0x3100 && c <= 0x312F) ||  // bopomofo
         (c >= 0x31C0 && c <= 0x31FF) ||  // strokes, katakana extensions
         (c >= 0x3200 && c <= 0x33FF) ||  // enclosed and compatibility forms
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) ||  // vertical and compatibility forms
         (c >= 0xFF00 && c <= 0xFFEF) ||  // full-width and half-width forms
         (c >= 0x20000 && c <= 0x3FFFF);
}

bool joins_without_space(std::string_view before, std::string_view after) {
  if (before.empty() || after.empty()) return false;
  const auto first = decode(after, 0);
  // The last character of `before`: back over continuation bytes.
  auto start = before.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(before[start]) & 0xC0) == 0x80) --start;
  const auto last = decode(before, start);
  return first.valid && last.valid && is_cjk(last.value) && is_cjk(first.value);
}

std::size_t length(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < s.size(); pos += decode(s, pos).size) ++count;
  return count;
}

std::string_view prefix(std::string_view s, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; pos < s.size() && taken < count; ++taken) pos += decode(s, pos).size;
  return s.substr(0, pos);
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    auto cp = decode(s, 0);
    if (!cp.valid || !is_space(cp.value)) break;
    s.remove_prefix(cp.size);
  }
  while (!s.empty()) {
    // Step back to the start of the last code point.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    auto cp = decode(s, start);
    if (start + cp.size != s.size() || !cp.valid || !is_space(cp.value)) break;
    s.remove_suffix(cp.size);
  }
  return s;
}

}  // namespace error::text
