#include "error/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Stores and error texts share one decoder, so an ill-formed sequence must
// count as single bytes everywhere: never as a character it merely resembles.
TEST(TextDecode, IllFormedSequencesAreSingleInvalidBytes) {
  struct Case {
    std::string bytes;
    char32_t value;
    std::size_t size;
    bool valid;
  };
  const Case cases[] = {
      {"A", 'A', 1, true},
      {"\xC3\xA9", 0xE9, 2, true},
      {"\xF0\x9F\x8E\xAC", 0x1F3AC, 4, true},
      {"\xC0\xA0", 0xC0, 1, false},          // overlong space
      {"\xE0\x80\xA0", 0xE0, 1, false},      // overlong, three bytes
      {"\xED\xA0\x80", 0xED, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", 0xF4, 1, false},  // beyond U+10FFFF
      {"\xE2\x80", 0xE2, 1, false},          // cut short
      {"\x85", 0x85, 1, false},              // stray continuation byte
  };
  for (const auto& c : cases) {
    auto cp = error::text::decode(c.bytes, 0);
    EXPECT_EQ(cp.value, c.value) << c.bytes;
    EXPECT_EQ(cp.size, c.size) << c.bytes;
    EXPECT_EQ(cp.valid, c.valid) << c.bytes;
  }
}

TEST(TextTrim, OnlyWellFormedWhiteSpaceIsRemoved) {
  EXPECT_EQ(error::text::trim("\u3000\t name \u00a0\n"), "name");
  // A stray 0x85 byte is not NEXT LINE (U+0085), and an overlong space is no space.
  EXPECT_EQ(error::text::trim("\x85name\xC0\xA0"), "\x85name\xC0\xA0");
  EXPECT_EQ(error::text::length("\xC3\xA9t\xC3\xA9\xFF"), 4u);
  EXPECT_EQ(error::text::prefix("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
}

// One case rule for everything: the error classifier's word lists, the
// stores' searches and names, and the transcript's words.
TEST(TextCase, LowerAndUpperAreFullUnicode) {
  struct Case {
    std::string text, lower, upper;
  };
  const Case cases[] = {
      {"Disk FULL", "disk full", "DISK FULL"},
      {"\xC3\x89T\xC3\x89 \xD0\x9C\xD0\xB8\xD1\x80", "\xC3\xA9t\xC3\xA9 \xD0\xBC\xD0\xB8\xD1\x80",
       "\xC3\x89T\xC3\x89 \xD0\x9C\xD0\x98\xD0\xA0"},                    // ÉTÉ Мир
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul", "\xC4\xB0STANBUL"},           // capital I with dot above
      {"\xE2\x84\xAA" "elvin", "kelvin", "\xE2\x84\xAA" "ELVIN"},         // Kelvin sign
      {"Stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},
      {"A\xFF\xC0\xA0Z", "a\xFF\xC0\xA0z", "A\xFF\xC0\xA0Z"},               // bytes that are not UTF-8 stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error::text::lower(c.text), c.lower) << c.text;
    EXPECT_EQ(error::text::upper(c.text), c.upper) << c.text;
  }
}

}  // namespace
