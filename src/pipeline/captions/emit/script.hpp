#pragma once
// The pieces of an Advanced SubStation Alpha script (v4.00+) shared by the
// caption and text-overlay writers: header, style lines, colours, override
// tags, rounded background boxes and dialogue events. The play resolution is
// the output size, so every coordinate is an output pixel; every length of a
// text look is in ems and is multiplied by the style's em size when written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/text_style.hpp"
#include "pipeline/captions/font.hpp"

namespace pipeline::captions::emit {

using domain::text_style::TextStyle;

// "&HAABBGGRR"; a colour that is not six hex digits (after one "#") is white.
std::string ass_color(std::string_view color, double opacity);
// "&HBBGGRR&", for override tags.
std::string tag_color(std::string_view color);

std::string rounded_box_path(double left, double top, double right, double bottom, double radius);

std::string box_style_line(std::string_view name, std::string_view font_name, double font_size,
                           std::string_view color, double opacity);
std::string text_style_line(std::string_view name, std::string_view font_name, const TextStyle& style,
                            const StyleMetrics& metrics, std::uint8_t alignment, std::int64_t margin_h,
                            std::int64_t margin_v);

// Text that the subtitle renderer shows exactly as given: braces become the
// escaped "\{" and "\}" (never an override block), and a backslash that
// would start an escape ("\N", "\n", "\h", "\{", "\}"), or that ends the
// text and may meet the markup after it, is followed by an invisible word
// joiner, so "{\b1}" or "\N" in a caption is drawn, not obeyed.
std::string ass_literal(std::string_view text);

// "{\fsp<px>}": the letter spacing from here on.
std::string spacing_tag(double tracking_px);
// A word as written into an event: one that needs shaping is written without
// the letter spacing, which resumes after it; letters drawn from a fallback
// font are scaled to the style's em, as the browser draws them in the
// preview. `line_markup` does so for each word of a line.
std::string word_markup(std::string_view word, const StyleMetrics& metrics);
std::string line_markup(std::string_view line, const StyleMetrics& metrics);

// "\org(x,y)\frz.." for a rotation, then "\blur.." for a blur.
std::string transform_tags(const TextStyle& style, const StyleMetrics& metrics,
                           std::optional<std::pair<std::int64_t, std::int64_t>> origin);
// "{\q2\an5\pos(x,y)<tags>}": centred at (x, y), never wrapped, turning about (x, origin_y).
std::string line_prefix(const TextStyle& style, const StyleMetrics& metrics, std::int64_t x, std::int64_t y,
                        std::int64_t origin_y);

// The background box behind a block of lines centred at (x, y); nothing
// without a box in the style. `word_gap_px` is room the lines leave in every
// gap between their words besides the space (a caption's spoken-word slab).
void push_box_event(std::string& events, std::string_view style_name, const TextStyle& style,
                    const StyleMetrics& metrics, const std::vector<std::string>& lines, std::int64_t x,
                    std::int64_t y, std::int64_t start_ms, std::int64_t end_ms, double word_gap_px = 0);

void dialogue_line(std::string& events, std::uint8_t layer, std::string_view style_name, std::int64_t start_ms,
                   std::int64_t end_ms, std::string_view prefix, std::string_view text);
// H:MM:SS.CC; negative times are 0.
std::string ass_time(std::int64_t ms);

std::string script_header(std::uint32_t width, std::uint32_t height);
std::string_view events_header();

// Shortest decimal text of a number (59 for 59.0).
std::string shortest(double value);

}  // namespace pipeline::captions::emit
