#pragma once
// Whether the subtitle renderer can draw a clip's captions and texts. A
// character missing from its style's font is drawn with the first fallback
// family that has it (the list the editor's preview names as well); one that
// no installed font has would come out as an empty box. A render checks its
// texts first and refuses with the characters named instead of drawing boxes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "pipeline/captions/font.hpp"
#include "domain/plan_tracks.hpp"
#include "platform/font_fallback.hpp"

namespace pipeline::captions {

// The families tried, in order, for a character a style's font lacks.
const std::vector<std::string>& fallback_families();
// The fontconfig file that gives the renderer that order (made once).
const std::string& fallback_config_text();

// False for characters that are drawn as nothing: white space, controls and
// the invisible format characters (joiners, variation selectors, direction
// marks), which the renderer leaves out when no font has them.
bool needs_glyph(char32_t c);

// Adds to `missing` (once each, in order of appearance) the characters of
// `text` that neither the font of `metrics` nor any installed font can draw.
void collect_undrawable(std::string_view text, const FontMetrics& metrics,
                        const platform::font_fallback::Coverage& installed, std::vector<char32_t>& missing);

// The characters of the caption pages and texts that would be drawn, as the
// script writers prepare them (upper-cased where the style says so), that no
// font can draw. The caption counts only with a font, a text only with its
// font, as the render pairs them.
std::vector<char32_t> undrawable_characters(const std::optional<domain::plan::PlanCaption>& caption,
                                            const std::optional<SubtitleFont>& caption_font,
                                            const std::vector<domain::plan::PlanText>& texts,
                                            const std::vector<SubtitleFont>& text_fonts,
                                            const platform::font_fallback::Coverage& installed);

// "error.render.missingGlyphs" naming the characters as "X (U+0058)", the
// first eight of them and "…" when there are more.
error::AppError undrawable_error(const std::vector<char32_t>& missing);

}  // namespace pipeline::captions
