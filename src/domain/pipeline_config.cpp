/*
 * Gives loosely typed run settings a definite meaning: counts and pools come from raw JSON values,
 * music modes, blank prompts and colour grades from text or numbers. The functions share no state,
 * and input that does not fit falls back to a plain result such as no count, an empty list or the
 * first grade. The RenderQuality codec at the end follows the same leniency for text but rejects
 * other JSON kinds.
 */
#include "domain/pipeline_config.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

namespace domain::pipeline_config {

std::optional<std::uint32_t> clip_count(const json::record::Value& v) {
  // Readers hand over positive integer literals as unsigned numbers; a float
  // (8.0, 1e3), a negative number or a literal beyond 64 bits is no count.
  if (!v.is_number_unsigned()) return std::nullopt;
  const std::uint64_t n = v.get<std::uint64_t>();
  if (n == 0) return std::nullopt;
  // Lowered before the cast, since 4294967296 cast directly would wrap to 0.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

std::vector<std::string> string_pool(const json::record::Value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& item : v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // The four-iterator form also compares lengths, so a mere prefix is unequal.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // The unsigned cast is needed because tolower is undefined for negative char values.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Decodes one UTF-8 code point at s[i]; advances i. Broken bytes count as one
// non-space code point each.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // Catches stray continuation bytes and sequences cut off by the end, so the loop below stays
  // inside s.
  if (n == 0 || i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  // Each further byte adds six bits: E3 80 80 gives 3, then 0xC0, then 0x3000.
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

MusicMode music_mode(std::string_view music) {
  if (equals_ignoring_case(music, "none")) return MusicMode::None;
  if (equals_ignoring_case(music, "auto")) return MusicMode::Auto;
  return MusicMode::NoSong;
}

bool is_blank_prompt(std::string_view prompt) {
  std::size_t i = 0;
  while (i < prompt.size()) {
    if (!is_unicode_space(next_code_point(prompt, i))) return false;
  }
  return true;
}

std::string_view color_effect_at(std::optional<std::int64_t> index) {
  // The range is checked while still signed; 8 or -1 gives "original".
  if (!index || *index < 0 || *index >= static_cast<std::int64_t>(color_effects.size())) return color_effects[0];
  return color_effects[static_cast<std::size_t>(*index)];
}

}  // namespace domain::pipeline_config

namespace json::record {

bool Codec<domain::pipeline_config::RenderQuality>::read(Reader& r, domain::pipeline_config::RenderQuality& out) {
  using domain::pipeline_config::RenderQuality;
  if (r.kind() != Tok::String) return r.invalid_type("a string");
  out = r.string() == "full_hd" ? RenderQuality::FullHd : RenderQuality::Hd;
  r.advance();
  return true;
}

void Codec<domain::pipeline_config::RenderQuality>::write(Writer& w, domain::pipeline_config::RenderQuality v) {
  w.string(v == domain::pipeline_config::RenderQuality::FullHd ? "full_hd" : "hd");
}

}  // namespace json::record
