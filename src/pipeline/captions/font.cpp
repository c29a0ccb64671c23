/*
 * Turns a style's family, weight and size into measurements, and user text into strings and lines
 * that fit them. Data runs one way: load_subtitle_font picks and reads a file, font_metrics turns
 * its bytes into ems, style_metrics scales those to the output size, and measure_text returns em
 * widths that wrap_words and spaced_width multiply into pixels. A missing font raises no error, as
 * each step leaves defaults that the next accepts. Only the fallback configuration, built once in
 * glyphs.cpp, is shared between calls.
 */
#include "pipeline/captions/font.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "config/artifacts.hpp"
#include "config/fonts.hpp"
#include "error/text.hpp"
#include "pipeline/captions/breaks.hpp"
#include "pipeline/captions/glyphs.hpp"
#include "platform/text_case.hpp"

namespace pipeline::captions {

namespace {

// Font tables are big-endian. The cast through 16 bits gives the sign, so FF FE reads as -2. The
// offset is not checked, so callers compare the table's size first.
std::int64_t read_i16(const std::string& table, std::size_t offset) {
  auto hi = static_cast<unsigned char>(table[offset]);
  auto lo = static_cast<unsigned char>(table[offset + 1]);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>((hi << 8) | lo));
}

// Tab counts as a control here, so prepare_text has to turn it into a space before it asks.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Right-to-left scripts and those whose letters join or stack.
bool is_shaped_script(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  // Both ends are inclusive and whole blocks are listed, so digits and marks inside them count
  // too, such as the Arabic-Indic digit U+0660.
  static constexpr Range kRanges[] = {
      {0x0590, 0x08FF},    // Hebrew, Arabic, Syriac, Thaana, N'Ko, Samaritan, Mandaic
      {0x0900, 0x0DFF},    // Devanagari to Sinhala
      {0x0F00, 0x109F},    // Tibetan, Myanmar
      {0x1780, 0x18AF},    // Khmer, Mongolian
      {0xFB1D, 0xFDFF},    // Hebrew and Arabic presentation forms
      {0xFE70, 0xFEFF},    // Arabic presentation forms B
      {0x10800, 0x10FFF},  // historic right-to-left scripts
      {0x1E800, 0x1EFFF},  // Adlam and other right-to-left scripts
  };
  for (const auto& r : kRanges)
    if (c >= r.first && c <= r.last) return true;
  return false;
}

// A bare file name has no parent path; the fallback keeps the fonts folder from being empty.
fs::path folder_of(const fs::path& file, const fs::path& fallback) {
  return file.has_parent_path() ? file.parent_path() : fallback;
}

}  // namespace

ResolvedFont resolve_font(std::string_view family, std::uint32_t weight, const fs::path& builtin_dir,
                          const fs::path& user_dir) {
  auto found = config::fonts::find_family(family, builtin_dir, user_dir);
  // The requested name is still passed on without a file, which later leaves the font data empty
  // and the default metrics in force.
  if (!found) return {std::string(family), builtin_dir, std::nullopt};
  const config::fonts::FontFace* best = nullptr;
  std::int64_t best_distance = 0;
  for (const auto& face : found->faces) {
    // Variable faces are passed over, since only a static face has one weight to compare.
    if (face.wght_range) continue;
    std::int64_t distance = std::abs(static_cast<std::int64_t>(face.weight) - static_cast<std::int64_t>(weight));
    // The strict comparison keeps the first face listed on a tie: for weight 500 with faces 400
    // and 600, both 100 away, the earlier one wins.
    if (!best || distance < best_distance) {
      best = &face;
      best_distance = distance;
    }
  }
  // With no static face the family's own name and file are used.
  if (!best) return {found->family, folder_of(found->path, builtin_dir), found->path};
  return {best->full_name.value_or(found->family), folder_of(best->path, builtin_dir), best->path};
}

SubtitleFont load_subtitle_font(std::string_view family, std::uint32_t weight, const fs::path& builtin_dir,
                                const fs::path& user_dir) {
  auto resolved = resolve_font(family, weight, builtin_dir, user_dir);
  SubtitleFont font{std::move(resolved.name), std::move(resolved.dir), std::nullopt};
  // A failed or empty read leaves `data` unset while the name and folder stay, so the style line
  // can still name the font.
  if (resolved.file)
    if (auto bytes = config::artifacts::read_bytes(*resolved.file); bytes && *bytes) font.data = std::move(**bytes);
  return font;
}

FontMetrics font_metrics(const std::optional<std::string>& data) {
  FontMetrics m;
  if (!data) return m;
  auto face = platform::font_table::MeasuringFace::open(*data);
  if (!face) return m;
  // A zero here would make the divisions below fail, so it becomes 1.
  m.units_per_em = face->units_per_em() == 0 ? 1.0 : face->units_per_em();
  const auto& os2 = face->os2();
  double ascent = 0, descent = 0;
  // Offsets 74 and 76 hold the Windows ascent and descent, the height by which the renderer sizes
  // a font. The table may be cut short, so each read has its own size check; without a positive
  // ascent both values come from the face's general ones. Descent is made positive either way,
  // because the two are added later.
  if (os2.size() >= 76 && read_i16(os2, 74) > 0) {
    ascent = static_cast<double>(read_i16(os2, 74));
    descent = os2.size() >= 78 ? std::abs(static_cast<double>(read_i16(os2, 76))) : 0.0;
  } else {
    ascent = face->ascender();
    descent = std::abs(static_cast<double>(face->descender()));
  }
  m.ascent = ascent / m.units_per_em;
  m.descent = descent / m.units_per_em;
  m.cap_height = 0.7;
  // The cap height field exists only from version 2 of the table; before that, or when it is not
  // positive, 0.7 em stands.
  if (os2.size() >= 90 && read_i16(os2, 0) >= 2) {
    double cap = static_cast<double>(read_i16(os2, 88)) / m.units_per_em;
    if (cap > 0) m.cap_height = cap;
  }
  if (os2.size() >= 6 && read_i16(os2, 4) > 0) m.weight = static_cast<std::uint16_t>(read_i16(os2, 4));
  m.face = std::move(face);
  return m;
}

// For 1080x1920 the base is min(1080, 1080), and size 50 gives (0.04 + 0.06) * 1080 = 108 px.
// Sizes above 100 count as 100.
double em_size(std::uint32_t size, std::uint32_t width, std::uint32_t height) {
  double base = std::min(9.0 * height * 0.0625, static_cast<double>(width));
  return (std::min<std::uint32_t>(size, 100) * 0.0008 + 0.06) * base;
}

StyleMetrics style_metrics(const FontMetrics& metrics, std::uint32_t size, std::optional<double> tracking,
                           std::uint32_t width, std::uint32_t height) {
  StyleMetrics s;
  s.metrics = metrics;
  s.em_px = em_size(size, width, height);
  // The script's font size covers ascent plus descent, not the em: 0.93 + 0.24 at 108 px is
  // 126.36, written as 126. Widths go on using the unrounded `em_px`.
  s.font_size = std::round((metrics.ascent + metrics.descent) * s.em_px);
  s.tracking_px = tracking.value_or(0.0) * s.em_px;
  return s;
}

namespace {

// The text's characters and where each begins, with the text's end last.
struct Decoded {
  std::u32string chars;
  std::vector<std::size_t> starts;
};

// `starts` has one entry more than `chars`, so a run that reaches the end of the text can still
// look up its end offset. Invalid bytes become U+FFFD, so each still has a place and a width.
Decoded decode_all(std::string_view text) {
  Decoded d;
  for (std::size_t pos = 0; pos < text.size();) {
    auto cp = error::text::decode(text, pos);
    d.starts.push_back(pos);
    d.chars += cp.valid ? cp.value : U'\uFFFD';
    pos += cp.size;
  }
  d.starts.push_back(text.size());
  return d;
}

// Calls `visit(first, last, own)` for each run of characters that the style's
// font has (own) or lacks, in order.
template <typename Visit>
void for_each_font_run(const platform::font_table::MeasuringFace& face, std::u32string_view chars, Visit visit) {
  for (std::size_t start = 0; start < chars.size();) {
    bool own = face.has_glyph(chars[start]);
    std::size_t end = start + 1;
    while (end < chars.size() && face.has_glyph(chars[end]) == own) ++end;
    visit(start, end, own);
    start = end;
  }
}

}  // namespace

double measure_text(const FontMetrics& metrics, std::string_view text) {
  auto decoded = decode_all(text);
  std::u32string_view chars(decoded.chars);
  // Without a face the widths are estimates: "a b" is 0.58 + 0.28 + 0.58 = 1.44 em.
  if (!metrics.face) {
    double total = 0;
    for (char32_t c : chars) total += c == U' ' ? 0.28 : 0.58;
    return total;
  }
  if (!metrics.face->has_horizontal_metrics()) return 0.58 * static_cast<double>(chars.size());
  // Each run shaped whole as the renderer shapes it: joined Arabic is far
  // narrower than its letters' own forms.
  double total = 0;
  for_each_font_run(*metrics.face, chars, [&](std::size_t first, std::size_t last, bool own) {
    auto run = chars.substr(first, last - first);
    if (own) {
      total += static_cast<double>(metrics.face->shaped_advance(run)) / metrics.units_per_em;
      return;
    }
    // Fallback fonts are drawn at the style's em (fallback_scales).
    for (const auto& piece : platform::font_fallback::fallback_runs(fallback_config_text(), run, metrics.weight))
      total += piece.height > 0 ? piece.advance : 0.58 * static_cast<double>(piece.length);
  });
  return total;
}

std::vector<DrawScale> fallback_scales(const FontMetrics& metrics, std::string_view text) {
  std::vector<DrawScale> scales;
  if (!metrics.face || !metrics.face->has_horizontal_metrics()) return scales;
  auto decoded = decode_all(text);
  std::u32string_view chars(decoded.chars);
  const double style_height = metrics.ascent + metrics.descent;
  for_each_font_run(*metrics.face, chars, [&](std::size_t first, std::size_t last, bool own) {
    if (own) return;
    // `at` counts characters across the pieces and must advance even for a piece that is not
    // listed, or later byte offsets would be wrong.
    std::size_t at = first;
    for (const auto& piece : platform::font_fallback::fallback_runs(fallback_config_text(), chars.substr(first, last - first), metrics.weight)) {
      // A fallback font 1.5 em high beside a style of 1.2 em gives 1.25. Differences under half a
      // percent are left out at weight 400.
      double scale = piece.height / style_height;
      if (piece.height > 0 && (std::abs(scale - 1) >= 0.005 || metrics.weight != 400))
        scales.push_back({decoded.starts[at], decoded.starts[at + piece.length], scale});
      at += piece.length;
    }
  });
  return scales;
}

std::vector<std::string> wrap_words(const std::vector<std::string>& words, const FontMetrics& metrics, double em_px,
                                    double gap_px, double max_px) {
  std::vector<std::string> lines;
  std::string line;
  double width = 0;
  bool open = false;
  for (const auto& word : words) {
    double w = measure_text(metrics, word) * em_px;
    // `open` tells whether `line` holds a line in progress; it is cleared after a too-wide word,
    // so the next word starts a fresh line.
    if (w > max_px) {
      // Too wide for any line: it stands on lines of its own, broken where
      // Chinese or Japanese may break.
      if (open) lines.push_back(std::move(line));
      for (auto& piece_line : wrap_pieces(break_word(word), [&](std::string_view piece) {
             return measure_text(metrics, piece) * em_px;
           }, max_px))
        lines.push_back(std::move(piece_line));
      open = false;
    } else if (!open) {
      line = word;
      width = w;
      open = true;
    } else if (width + gap_px + w <= max_px) {
      line += ' ';
      line += word;
      width += w + gap_px;
    } else {
      lines.push_back(std::move(line));
      line = word;
      width = w;
    }
  }
  if (open && !line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string prepare_text(std::string_view text, bool uppercase) {
  std::string cleaned;
  for (std::size_t pos = 0; pos < text.size();) {
    auto cp = error::text::decode(text, pos);
    auto piece = text.substr(pos, cp.size);
    pos += cp.size;
    // Invalid bytes pass through unchanged; only decoded characters are filtered.
    if (!cp.valid) {
      cleaned += piece;
    } else if (cp.value == U'\t') {
      cleaned += ' ';
    } else if (!is_control(cp.value)) {
      cleaned += piece;
    }
  }
  return uppercase ? platform::text_case::to_upper(cleaned) : cleaned;
}

std::string style_font_name(std::string_view name) {
  std::string cleaned;
  for (std::size_t pos = 0; pos < name.size();) {
    auto cp = error::text::decode(name, pos);
    // Commas are dropped rather than replaced, so "A, B" becomes "A B".
    if (!cp.valid || (!is_control(cp.value) && cp.value != U',')) cleaned += name.substr(pos, cp.size);
    pos += cp.size;
  }
  return cleaned;
}

bool needs_shaping(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto cp = error::text::decode(text, pos);
    pos += cp.size;
    if (cp.valid && is_shaped_script(cp.value)) return true;
  }
  return false;
}

double spaced_width(const StyleMetrics& metrics, std::string_view text) {
  std::size_t spaced = 0;
  // Running to `start <= size` handles a trailing space and the empty text, where the last word is
  // simply empty.
  for (std::size_t start = 0; start <= text.size();) {
    auto end = std::min(text.find(' ', start), text.size());
    auto word = text.substr(start, end - start);
    if (!needs_shaping(word)) spaced += char_count(word);
    if (end < text.size()) ++spaced;  // the space
    start = end + 1;
  }
  // Spacing falls between characters, hence one less than the count: "ab cd" has 5 characters, so
  // 2 px of tracking adds 8 px. The test for zero keeps the unsigned count from wrapping.
  return measure_text(metrics.metrics, text) * metrics.em_px +
         static_cast<double>(spaced > 0 ? spaced - 1 : 0) * metrics.tracking_px;
}

std::size_t char_count(std::string_view text) { return error::text::length(text); }

std::int64_t round_i64(double value) {
  if (std::isnan(value)) return 0;
  double r = std::round(value);
  // The literal is 2^63, one more than the largest value, and casting it or anything beyond would
  // be undefined; the limits are returned instead.
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

}  // namespace pipeline::captions
