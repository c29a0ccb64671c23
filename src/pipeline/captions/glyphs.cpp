/*
 * Finds the characters that neither a style's font nor an installed font can draw, and words the
 * error that names them. undrawable_characters prepares caption words and texts, then passes each
 * to collect_undrawable with its font's metrics, and all add to one list that undrawable_error
 * prints. The fallback list and its configuration text are built on first use and shared from then
 * on, also by the measuring code in font.cpp.
 */
#include "pipeline/captions/glyphs.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "error/text.hpp"
#include "pipeline/captions/pages.hpp"

namespace pipeline::captions {

namespace detail {
extern const std::string_view fallback_fonts_json;  // generated from the interface's list
}

namespace {

constexpr std::size_t kNamedAtMost = 8;

// Unicode's Default_Ignorable_Code_Point characters.
bool is_default_ignorable(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kRanges[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160},  {0x17B4, 0x17B5},
      {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},  {0x3164, 0x3164},
      {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFF8},  {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  return std::any_of(std::begin(kRanges), std::end(kRanges),
                     [c](const Range& r) { return c >= r.first && c <= r.last; });
}

// Without a readable font there is no face, so the answer is false and the installed fonts alone
// decide.
bool has_own_glyph(const FontMetrics& metrics, char32_t c) { return metrics.face && metrics.face->has_glyph(c); }

}  // namespace

const std::vector<std::string>& fallback_families() {
  static const std::vector<std::string> families = [] {
    std::vector<std::string> out;
    // Parsing is told not to throw: malformed text gives a discarded value, which is not an array,
    // and the list stays empty.
    auto list = nlohmann::json::parse(detail::fallback_fonts_json, nullptr, false);
    if (list.is_array())
      for (const auto& family : list)
        if (family.is_string()) out.push_back(family.get<std::string>());
    return out;
  }();
  return families;
}

// The reference stays valid for the life of the program; measuring asks for this text at each run
// that lacks glyphs, so it must not be rebuilt there.
const std::string& fallback_config_text() {
  static const std::string text = platform::font_fallback::config_text(fallback_families());
  return text;
}

bool needs_glyph(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  return !error::text::is_space(c) && !is_default_ignorable(c);
}

// `missing` is not cleared, so repeated calls build one list without duplicates. Undecodable bytes
// are skipped.
void collect_undrawable(std::string_view text, const FontMetrics& metrics,
                        const platform::font_fallback::Coverage& installed, std::vector<char32_t>& missing) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto cp = error::text::decode(text, pos);
    pos += cp.size;
    if (!cp.valid || !needs_glyph(cp.value)) continue;
    if (has_own_glyph(metrics, cp.value) || installed.has(cp.value)) continue;
    if (std::find(missing.begin(), missing.end(), cp.value) == missing.end()) missing.push_back(cp.value);
  }
}

std::vector<char32_t> undrawable_characters(const std::optional<domain::plan::PlanCaption>& caption,
                                            const std::optional<SubtitleFont>& caption_font,
                                            const std::vector<domain::plan::PlanText>& texts,
                                            const std::vector<SubtitleFont>& text_fonts,
                                            const platform::font_fallback::Coverage& installed) {
  std::vector<char32_t> missing;
  if (caption && caption_font) {
    auto metrics = font_metrics(caption_font->data);
    for (const auto& page : clamp_pages(*caption))
      for (const auto& word : page.words)
        collect_undrawable(prepare_text(word.text, caption->style.base.uppercase), metrics, installed, missing);
  }
  // Texts and fonts are paired by index, and the loop ends with the shorter list.
  for (std::size_t i = 0; i < texts.size() && i < text_fonts.size(); ++i) {
    // A text with no duration is never shown, so its characters must not stop a render.
    if (texts[i].tl_end_ms <= texts[i].tl_start_ms) continue;
    collect_undrawable(prepare_text(texts[i].content, texts[i].style.uppercase), font_metrics(text_fonts[i].data),
                       installed, missing);
  }
  return missing;
}

error::AppError undrawable_error(const std::vector<char32_t>& missing) {
  std::string named;
  for (std::size_t i = 0; i < missing.size() && i < kNamedAtMost; ++i) {
    if (!named.empty()) named += ", ";
    error::text::append_utf8(named, missing[i]);
    // Four hex digits are the minimum, not the limit: "A" gives U+0041, and an emoji such as
    // U+1F600 prints five.
    named += fmt::format(" (U+{:04X})", static_cast<std::uint32_t>(missing[i]));
  }
  if (missing.size() > kNamedAtMost) named += ", \u2026";
  return error::invalid_input(i18n::with(i18n::msg("error.render.missingGlyphs"), "chars", named));
}

}  // namespace pipeline::captions
