#pragma once
// Fonts and text measurement for the subtitle scripts of captions and text
// overlays. A style's font is chosen by family and nearest static weight from
// the built-in and the user's font folders; text is measured shaped, as the
// subtitle renderer draws it, in ems, and wrapped greedily. A family that is
// not installed, or a file that cannot be read, only changes the measurements:
// the fallback metrics then stand in.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/font_table.hpp"

namespace pipeline::captions {

namespace fs = std::filesystem;

struct ResolvedFont {
  std::string name;              // written into the style lines
  fs::path dir;                  // the subtitle filter's fonts folder
  std::optional<fs::path> file;  // none when the family is not installed
};

// A style's font as the script writers get it.
struct SubtitleFont {
  std::string name;
  fs::path dir;
  std::optional<std::string> data;  // the whole font file, when readable
};

struct FontMetrics {
  std::shared_ptr<const platform::font_table::MeasuringFace> face;
  double units_per_em = 1;
  double ascent = 0.76;  // ems
  double descent = 0.24;  // ems, positive
  double cap_height = 0.7;  // ems
  // The font's OS/2 weight class. Letters it lacks are drawn from a fallback
  // font at this weight, as the browser draws them in the preview.
  std::uint16_t weight = 400;
};

// One style at its rendered size.
struct StyleMetrics {
  FontMetrics metrics;
  double em_px = 0;
  double font_size = 0;    // the style's Fontsize
  double tracking_px = 0;  // letter spacing
};

ResolvedFont resolve_font(std::string_view family, std::uint32_t weight, const fs::path& builtin_dir,
                          const fs::path& user_dir);
// resolve_font plus the chosen file read whole (no data when that fails).
SubtitleFont load_subtitle_font(std::string_view family, std::uint32_t weight, const fs::path& builtin_dir,
                                const fs::path& user_dir);

FontMetrics font_metrics(const std::optional<std::string>& data);

// (0.06 + 0.0008 * min(size, 100)) * min(W, 9/16 * H)
double em_size(std::uint32_t size, std::uint32_t width, std::uint32_t height);
StyleMetrics style_metrics(const FontMetrics& metrics, std::uint32_t size, std::optional<double> tracking,
                           std::uint32_t width, std::uint32_t height);

// The advance width of the text in ems, shaped (joined letters, ligatures,
// kerning). Characters the font lacks count at their advance in the fallback
// font the renderer draws them with, at the same em (fallback_scales); 0.58
// each when no font has them.
double measure_text(const FontMetrics& metrics, std::string_view text);
// The renderer sizes a fallback font so that its height (Windows ascent plus
// descent) fills the style's font size, which draws a font taller or shorter
// than the style's at another em than the browser does. Each stretch of the
// text (byte offsets) drawn from such a font, with the scale that brings it
// back to the style's em; none without a style font.
// A stretch is also listed where the style's weight is not the regular one,
// so that it is drawn from the fallback family's face nearest that weight.
struct DrawScale {
  std::size_t begin = 0, end = 0;
  double scale = 1;
};
std::vector<DrawScale> fallback_scales(const FontMetrics& metrics, std::string_view text);
// The drawn width of a line of words in pixels: the advances plus the letter
// spacing between characters, which words that need shaping go without.
double spaced_width(const StyleMetrics& metrics, std::string_view text);
// Greedy lines. A word wider than `max_px` stands on lines of its own, broken
// only where Chinese or Japanese may break (break_word).
std::vector<std::string> wrap_words(const std::vector<std::string>& words, const FontMetrics& metrics, double em_px,
                                    double gap_px, double max_px);

// User text for an event: control characters (a line feed would start a
// line of its own in the script) removed, a tab made a space, upper case (full
// Unicode mapping) when the style asks for it. Braces and backslashes stay:
// the script writers escape them (emit::ass_literal) so they show as typed.
std::string prepare_text(std::string_view text, bool uppercase);
// A font family name as a style line can hold it: no comma (the field
// separator) and no control character.
std::string style_font_name(std::string_view name);
// Whether the text holds a right-to-left letter (Hebrew, Arabic, ...) or one of
// a script whose letters join or combine (Arabic, Indic, ...). The subtitle
// renderer lays such text out letter by letter, unshaped and in stored order,
// wherever letter spacing is on, so these words are written without it.
bool needs_shaping(std::string_view text);
// Number of characters (Unicode scalar values).
std::size_t char_count(std::string_view text);

// Rounds halves away from zero into the signed 64-bit range; NaN gives 0.
std::int64_t round_i64(double value);

}  // namespace pipeline::captions
