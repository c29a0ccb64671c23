/*
 * Writes the parts of an ASS script: colours, style lines, override tags, box drawings and
 * dialogue lines. The functions keep no state; those that emit an event append it to the caller's
 * string. Visible text is escaped slice by slice before tags are put around it, so braces in a
 * word cannot open an override block while the added tags still work. Sizes in a style are
 * fractions of the em and become pixels here.
 */
#include "pipeline/captions/emit/script.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "clients/ffmpeg_args.hpp"

namespace pipeline::captions::emit {

namespace {

// Defaults to white, which is also what an unreadable colour becomes.
struct Rgb {
  unsigned r = 0xFF, g = 0xFF, b = 0xFF;
};

// Takes exactly six hex digits with or without '#': "#FF8000" gives 255, 128, 0, while a short
// form such as "#F80" gives white.
Rgb parse_color(std::string_view color) {
  if (color.starts_with('#')) color.remove_prefix(1);
  if (color.size() != 6) return {};
  unsigned value = 0;
  for (char c : color) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return {};
    value = value * 16 + digit;
  }
  return {(value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF};
}

// ASS turns counterclockwise for positive angles, so the sign is flipped: a style rotation of 10
// is written as -10.00 and turns clockwise.
std::string rotation_text(double rotation) { return fmt::format("{:.2f}", -rotation); }

bool has_rotation(const TextStyle& style) { return style.rotation && std::abs(*style.rotation) > 0.000001; }

}  // namespace

std::string shortest(double value) { return clients::ffmpeg::shortest(value); }

// ASS stores transparency, not opacity, and puts blue before red: "#FF8000" at opacity 0.5 becomes
// &H800080FF.
std::string ass_color(std::string_view color, double opacity) {
  auto rgb = parse_color(color);
  // std::clamp would let NaN through, and converting that to an integer is undefined, so NaN
  // counts as fully transparent.
  double clamped = std::isnan(opacity) ? 0.0 : std::clamp(opacity, 0.0, 1.0);
  auto alpha = static_cast<unsigned>(std::clamp(std::round((1.0 - clamped) * 255.0), 0.0, 255.0));
  return fmt::format("&H{:02X}{:02X}{:02X}{:02X}", alpha, rgb.b, rgb.g, rgb.r);
}

// Colour tags inside an event carry no alpha, and a closing '&' ends the value.
std::string tag_color(std::string_view color) {
  auto rgb = parse_color(color);
  return fmt::format("&H{:02X}{:02X}{:02X}&", rgb.b, rgb.g, rgb.r);
}

// Runs clockwise from the top edge, with one Bézier curve per corner. Coordinates are rounded to
// whole pixels before the corner points are derived, so straight edges and curves meet exactly.
std::string rounded_box_path(double left, double top, double right, double bottom, double radius) {
  std::int64_t L = round_i64(left), T = round_i64(top), R = round_i64(right), B = round_i64(bottom);
  std::int64_t r = round_i64(radius);
  // Control point distance that makes a Bézier curve approximate a quarter circle: a radius of 20
  // gives 11.
  std::int64_t k = round_i64(static_cast<double>(r) * 0.5523);
  return fmt::format(
      "m {} {} l {} {} b {} {} {} {} {} {} l {} {} b {} {} {} {} {} {} l {} {} b {} {} {} {} {} {} l {} {} b {} {} {} "
      "{} {} {}",
      L + r, T, R - r, T, R - r + k, T, R, T + r - k, R, T + r, R, B - r, R, B - r + k, R - r + k, B, R - r, B, L + r,
      B, L + r - k, B, L, B - r + k, L, B - r, L, T + r, L, T + r - k, L + r - k, T, L + r, T);
}

// The last field, Encoding -1, asks the renderer to find each paragraph's
// direction from its first strong letter, so a Hebrew or Arabic line reads
// from the right.
std::string box_style_line(std::string_view name, std::string_view font_name, double font_size,
                           std::string_view color, double opacity) {
  // No outline or shadow, and top left alignment: the fill colour makes up the whole look of a
  // drawn box.
  return fmt::format(
      "Style: {},{},{},{},&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,0,0,7,0,0,0,-1\n", name,
      style_font_name(font_name), shortest(font_size), ass_color(color, opacity));
}

std::string text_style_line(std::string_view name, std::string_view font_name, const TextStyle& style,
                            const StyleMetrics& metrics, std::uint8_t alignment, std::int64_t margin_h,
                            std::int64_t margin_v) {
  // Without an outline or shadow the colour is only a placeholder, as the width or offset written
  // below is then 0.
  std::string outline_colour = style.outline ? ass_color(style.outline->color, 1.0) : "&H00000000";
  std::string back_colour = style.shadow ? ass_color(style.shadow->color, style.shadow->opacity) : "&H00000000";
  double outline = style.outline ? style.outline->width * metrics.em_px : 0.0;
  double shadow = style.shadow ? style.shadow->offset * metrics.em_px : 0.0;
  // margin_h is given twice, for the left and the right margin.
  return fmt::format("Style: {},{},{},{},&H00FFFFFF,{},{},0,0,0,0,100,100,{:.2f},0,1,{:.2f},{:.2f},{},{},{},{},-1\n",
                     name, style_font_name(font_name), shortest(metrics.font_size),
                     ass_color(style.color, style.fill_opacity.value_or(1.0)), outline_colour, back_colour,
                     metrics.tracking_px, outline, shadow, alignment, margin_h, margin_h, margin_v);
}

// Makes text show literally. Braces get a backslash; a backslash that would start an escape such
// as \N gets an invisible joiner after it, which splits the pair, and other backslashes stay as
// they are.
std::string ass_literal(std::string_view text) {
  constexpr std::string_view kWordJoiner = "\xE2\x81\xA0";  // U+2060, zero width
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '}') {
      out += '\\';
      out += c;
    } else if (c == '\\') {
      out += c;
      // At the end too: markup written after the text may begin with a brace.
      const char next = i + 1 < text.size() ? text[i + 1] : '{';
      if (next == 'N' || next == 'n' || next == 'h' || next == '{' || next == '}') out += kWordJoiner;
    } else {
      out += c;
    }
  }
  return out;
}

std::string spacing_tag(double tracking_px) { return fmt::format("{{\\fsp{:.2f}}}", tracking_px); }

namespace {

// The text with each stretch drawn from a fallback font scaled back to the
// style's em, at the style font's weight (the style line asks for regular).
std::string scaled_literal(std::string_view text, const FontMetrics& metrics) {
  std::string out;
  // End of the text copied so far; the stretches have to come in order and without overlap for the
  // slices to fit together.
  std::size_t at = 0;
  const bool weighted = metrics.weight != 400;
  for (const auto& stretch : fallback_scales(metrics, text)) {
    out += ass_literal(text.substr(at, stretch.begin - at));
    double percent = stretch.scale * 100;
    out += weighted ? fmt::format("{{\\b{0}\\fscx{1:.1f}\\fscy{1:.1f}}}", metrics.weight, percent)
                    : fmt::format("{{\\fscx{0:.1f}\\fscy{0:.1f}}}", percent);
    out += ass_literal(text.substr(stretch.begin, stretch.end - stretch.begin));
    // Goes back to the values the style line sets: regular weight and 100 % scale.
    out += weighted ? "{\\b0\\fscx100\\fscy100}" : "{\\fscx100\\fscy100}";
    at = stretch.end;
  }
  return out + ass_literal(text.substr(at));
}

}  // namespace

// Letter spacing would pull apart letters that join, so a word that needs shaping is set with
// spacing 0 and the style's tracking is restored after it. Trackings under 0.005 would print as
// 0.00 and need no tags.
std::string word_markup(std::string_view word, const StyleMetrics& metrics) {
  auto literal = scaled_literal(word, metrics.metrics);
  if (std::abs(metrics.tracking_px) < 0.005 || !needs_shaping(word)) return literal;
  return spacing_tag(0) + literal + spacing_tag(metrics.tracking_px);
}

std::string line_markup(std::string_view line, const StyleMetrics& metrics) {
  std::string out;
  // Running up to and including line.size() keeps a trailing space, which is followed by an empty
  // last word; double spaces survive in the same way.
  for (std::size_t start = 0; start <= line.size();) {
    auto end = std::min(line.find(' ', start), line.size());
    if (start > 0) out += ' ';
    out += word_markup(line.substr(start, end - start), metrics);
    start = end + 1;
  }
  return out;
}

// With an origin the rotation turns around that point, without one around the event's own
// position.
std::string transform_tags(const TextStyle& style, const StyleMetrics& metrics,
                           std::optional<std::pair<std::int64_t, std::int64_t>> origin) {
  std::string tags;
  if (has_rotation(style)) {
    if (origin) tags += fmt::format("\\org({},{})", origin->first, origin->second);
    tags += "\\frz" + rotation_text(*style.rotation);
  }
  if (style.blur && *style.blur > 0) tags += fmt::format("\\blur{:.1f}", *style.blur * metrics.em_px);
  return tags;
}

// Turns automatic wrapping off, since the lines are already broken, and centres the text on its
// position. Lines that share origin_y rotate together.
std::string line_prefix(const TextStyle& style, const StyleMetrics& metrics, std::int64_t x, std::int64_t y,
                        std::int64_t origin_y) {
  return fmt::format("{{\\q2\\an5\\pos({},{}){}}}", x, y, transform_tags(style, metrics, std::pair{x, origin_y}));
}

// Draws one box behind all lines, centred on x, y; a style without a box adds nothing. word_gap_px
// is the extra room the caller's text leaves at each space.
void push_box_event(std::string& events, std::string_view style_name, const TextStyle& style,
                    const StyleMetrics& metrics, const std::vector<std::string>& lines, std::int64_t x,
                    std::int64_t y, std::int64_t start_ms, std::int64_t end_ms, double word_gap_px) {
  if (!style.box) return;
  const auto& box = *style.box;
  double widest = 0;
  for (const auto& line : lines) {
    auto gaps = static_cast<double>(std::count(line.begin(), line.end(), ' '));
    widest = std::max(widest, spaced_width(metrics, line) + gaps * word_gap_px);
  }
  double half_w = 0.5 * widest;
  // Uses the same 1.15 em line pitch as the caption layout, so both must change together: two
  // lines at 40 px with a pad_y of 0.25 give 10 + 46 = 56 px.
  double half_h = box.pad_y * metrics.em_px + static_cast<double>(lines.size()) * 1.15 * metrics.em_px * 0.5;
  double half_x = box.pad_x * metrics.em_px + half_w;
  auto fx = static_cast<double>(x), fy = static_cast<double>(y);
  auto path = rounded_box_path(fx - half_x, fy - half_h, fx + half_x, fy + half_h, box.radius * metrics.em_px);
  std::string rotation;
  if (has_rotation(style)) rotation = fmt::format("\\org({},{})\\frz{}", x, y, rotation_text(*style.rotation));
  dialogue_line(events, 0, style_name, start_ms, end_ms, "",
                fmt::format("{{\\an7\\pos(0,0){}\\p1}}{}{{\\p0}}", rotation, path));
}

// ASS times have centiseconds, and the last digit is cut off, not rounded: 3725678 ms becomes
// 1:02:05.67. Events that touch in milliseconds still touch afterwards, as equal times give equal
// text.
std::string ass_time(std::int64_t ms) {
  if (ms < 0) ms = 0;
  std::int64_t cs = (ms % 1000) / 10;
  std::int64_t total_s = ms / 1000;
  return fmt::format("{}:{:02}:{:02}.{:02}", total_s / 3600, (total_s / 60) % 60, total_s % 60, cs);
}

// Text is the last field and is written as given, so commas are fine but escaping is up to the
// caller; a line break in it would end the event.
void dialogue_line(std::string& events, std::uint8_t layer, std::string_view style_name, std::int64_t start_ms,
                   std::int64_t end_ms, std::string_view prefix, std::string_view text) {
  events += fmt::format("Dialogue: {},{},{},{},,0,0,0,,{}{}\n", layer, ass_time(start_ms), ass_time(end_ms),
                        style_name, prefix, text);
}

// The script resolution equals the frame size, so positions and sizes elsewhere are plain frame
// pixels. It ends inside the styles section, so style lines must follow directly.
std::string script_header(std::uint32_t width, std::uint32_t height) {
  return fmt::format(
      "[Script Info]\nScriptType: v4.00+\nPlayResX: {}\nPlayResY: {}\nScaledBorderAndShadow: yes\nWrapStyle: 0\n\n"
      "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
      "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
      "MarginL, MarginR, MarginV, Encoding\n",
      width, height);
}

std::string_view events_header() {
  // The leading line break sets the section apart from the style lines before it.
  return "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
}

}  // namespace pipeline::captions::emit
