/*
 * Turns pages of timed words into a complete ASS script: header, styles, then events.
 * emit_captions drops pages with nothing to show, sets up one Writer with the anchor, the spacing
 * and the highlight tags, and then lays out each page and appends its events to the Writer's
 * shared string. The spacing fields have to be set before the first layout, because line breaks,
 * word boxes and the written separators must agree on the same gap. Page boxes go on layer 0, word
 * boxes on layer 2 and text on layer 3, so text is drawn on top.
 */
#include "pipeline/captions/emit/captions.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "error/text.hpp"
#include "pipeline/captions/bidi.hpp"
#include "pipeline/captions/breaks.hpp"
#include "pipeline/captions/emit/script.hpp"
#include "pipeline/captions/pages.hpp"

namespace pipeline::captions {

namespace emit {

namespace {

using domain::text_style::CaptionActive;
using domain::text_style::CaptionStyle;
using domain::text_style::TextStyle;

// A word, or the part of one that a line holds when a Chinese or Japanese
// word too wide for a line breaks across lines of its own.
struct Piece {
  // Index into the page's words; the parts of a broken word share it, so they are highlighted
  // together.
  std::size_t word = 0;
  std::string text;
  double width = 0;
  bool joins = false;  // follows the word before on its line without a space (Chinese, Japanese)
};

struct Line {
  // Indices into PageLayout::pieces, in logical order and not in screen order.
  std::vector<std::size_t> pieces;
  double width = 0;
};

// Everything one page's events need.
struct PageLayout {
  // Not owned: the page has to outlive the layout.
  const domain::plan::PlanPage* page = nullptr;
  std::vector<Piece> pieces;
  std::vector<Line> lines;
  std::vector<std::int64_t> line_y;
};

// Holds the style by reference, so the caller's style must outlive it.
struct Writer {
  Writer(const CaptionStyle& s, StyleMetrics m) : style(s), metrics(std::move(m)) {}
  const CaptionStyle& style;
  StyleMetrics metrics;
  // The caption anchor in script pixels: lines are centred on X, and the block of lines on Y.
  std::int64_t X = 0, Y = 0;
  std::string separator = " ";
  double slab_room = 0;  // what the separator adds to a space for the spoken word's slab
  // Pixels between two words that the separator parts; it has to equal what the separator makes
  // the renderer draw.
  double gap = 0;
  std::pair<std::string, std::string> tags;
  std::string events;

  // Fills lines greedily up to 88 % of the frame width. A word that is too wide by itself is
  // broken into lines of its own, and the following word starts afresh below it.
  PageLayout layout(const domain::plan::PlanPage& page, std::uint32_t W) const {
    PageLayout l;
    l.page = &page;
    const double max = 0.88 * W;
    bool closed = true;  // the next word starts a line
    for (std::size_t k = 0; k < page.words.size(); ++k) {
      auto text = prepare_text(page.words[k].text, style.base.uppercase);
      double width = spaced_width(metrics, text);
      if (width > max) {
        // Letter spacing runs on between the pieces of one line.
        auto spaced = [&](std::string_view piece) { return spaced_width(metrics, piece) + metrics.tracking_px; };
        // Each piece counts one letter spacing after it, so three pieces count three where only
        // two lie between them; the limit is raised by one spacing to make up for that.
        for (auto& line : wrap_pieces(break_word(text), spaced, max + metrics.tracking_px)) {
          double w = spaced_width(metrics, line);
          l.lines.push_back({{l.pieces.size()}, w});
          l.pieces.push_back({k, std::move(line), w});
        }
        closed = true;
        continue;
      }
      // Testing `closed` first also keeps back() from being called while there are no pieces yet.
      bool joins = !closed && error::text::joins_without_space(l.pieces.back().text, text);
      double space = joins ? metrics.tracking_px : gap;
      if (!closed && l.lines.back().width + space + width <= max) {
        l.lines.back().pieces.push_back(l.pieces.size());
        l.lines.back().width += width + space;
        l.pieces.push_back({k, std::move(text), width, joins});
      } else {
        l.lines.push_back({{l.pieces.size()}, width});
        l.pieces.push_back({k, std::move(text), width});
        closed = false;
      }
    }
    // Line centres are spread evenly around Y. With an em of 40 px the pitch is 46, so two lines
    // at Y = 1000 are centred on 977 and 1023.
    double pitch = 1.15 * metrics.em_px;
    auto n = static_cast<double>(l.lines.size());
    for (std::size_t i = 0; i < l.lines.size(); ++i)
      l.line_y.push_back(round_i64((static_cast<double>(i) + 0.5) * pitch + static_cast<double>(Y) - n * pitch * 0.5));
    return l;
  }

  // Writes one event per line for the given span. An empty `highlighted` equals no word index, so
  // the whole page then comes out plain.
  void push_line_events(const PageLayout& l, std::int64_t start, std::int64_t end,
                        std::optional<std::size_t> highlighted) {
    for (std::size_t i = 0; i < l.lines.size(); ++i) {
      std::string text;
      for (std::size_t j = 0; j < l.lines[i].pieces.size(); ++j) {
        const auto& piece = l.pieces[l.lines[i].pieces[j]];
        if (j > 0 && !piece.joins) text += separator;
        auto word = word_markup(piece.text, metrics);
        text += highlighted == piece.word ? tags.first + word + tags.second : word;
      }
      // Y is passed as the rotation origin in place of the line's own height, so a rotated page
      // turns as one block.
      dialogue_line(events, 3, "Cap", start, end, line_prefix(style.base, metrics, X, l.line_y[i], Y), text);
    }
  }

  // Where word k starts from its line's left edge and how wide it is there,
  // the pieces standing in the renderer's order (right to left on a Hebrew or
  // Arabic line).
  std::pair<double, double> span_in_line(const PageLayout& l, const Line& line, std::size_t k) const {
    // The first piece that has a direction decides the line's; leading numbers or signs are passed
    // over.
    std::vector<bidi::Direction> directions;
    auto line_direction = bidi::Direction::Neutral;
    for (auto p : line.pieces) {
      directions.push_back(bidi::first_strong(l.pieces[p].text));
      if (line_direction == bidi::Direction::Neutral) line_direction = directions.back();
    }
    auto order = bidi::visual_order(directions, line_direction);
    double offset = 0;
    for (std::size_t v = 0; v < order.size(); ++v) {
      const auto& piece = l.pieces[line.pieces[order[v]]];
      // A line holds at most one piece of a given word, so the first match is the only one.
      if (piece.word == k) return {offset, piece.width};
      // Neighbours on the screen that are neighbours in the line and written together.
      auto a = order[v], b = v + 1 < order.size() ? order[v + 1] : order[v];
      // `joins` links a piece to its logical predecessor, but on screen that one may stand on
      // either side, so both orders are checked. In the order 0, 2, 1, the flag of piece 2 decides
      // the space between 2 and 1.
      bool together = (b == a + 1 && l.pieces[line.pieces[b]].joins) || (a == b + 1 && piece.joins);
      offset += piece.width + (together ? metrics.tracking_px : gap);
    }
    return {offset, 0};
  }

  // Requires an active look with a box, which the caller checks.
  void push_word_box(const PageLayout& l, std::size_t k, std::int64_t start, std::int64_t end) {
    const auto& box = *style.active->box;
    for (std::size_t i = 0; i < l.lines.size(); ++i) {
      const auto& pieces = l.lines[i].pieces;
      if (std::none_of(pieces.begin(), pieces.end(), [&](std::size_t p) { return l.pieces[p].word == k; })) continue;
      auto [offset, width] = span_in_line(l, l.lines[i], k);
      double left = static_cast<double>(X) - l.lines[i].width / 2 + offset;
      const auto& m = metrics.metrics;
      // The font metrics are fractions of the em. An ascent of 0.9 and a descent of 0.3 at 50 px
      // put the baseline 15 px below the line's centre.
      double baseline = static_cast<double>(l.line_y[i]) + (m.ascent - m.descent) * metrics.em_px * 0.5;
      double pad_x = box.pad_x * metrics.em_px, pad_y = box.pad_y * metrics.em_px;
      // The box rises from the baseline by the capital height plus padding, so its height is the
      // same for every word whatever its letters.
      auto path = rounded_box_path(left - pad_x, baseline - (m.cap_height + box.pad_y) * metrics.em_px,
                                   left + width + pad_x, baseline + pad_y, box.radius * metrics.em_px);
      // The path is already in script pixels, so it is drawn at scale 1 from the top left corner
      // without any shift.
      dialogue_line(events, 2, "CapBox", start, end, "", fmt::format("{{\\an7\\pos(0,0)\\p1}}{}{{\\p0}}", path));
      return;
    }
  }

  void page_events(const PageLayout& l) {
    const auto& page = *l.page;
    if (style.base.box) {
      std::vector<std::string> texts;
      for (const auto& line : l.lines) {
        std::string t;
        // Plain spaces stand in for the separator here: push_box_event measures this text and
        // counts its spaces, adding slab_room for each.
        for (auto p : line.pieces) t += (t.empty() || l.pieces[p].joins ? "" : " ") + l.pieces[p].text;
        texts.push_back(std::move(t));
      }
      push_box_event(events, "Blk", style.base, metrics, texts, X, Y, page.start_ms, page.end_ms, slab_room);
    }
    if (!style.active) {
      push_line_events(l, page.start_ms, page.end_ms, std::nullopt);
      return;
    }
    // A word stays lit until the next one starts, the last until 150 ms after its end or the
    // page's end. Words at 0-300 and 400-700 on a page ending at 1000 are lit over 0-400 and
    // 400-850, and the page shows plainly from 850 to 1000.
    std::int64_t shown_until = page.start_ms;
    for (std::size_t k = 0; k < page.words.size(); ++k) {
      auto s = std::max(page.words[k].start_ms, page.start_ms);
      auto e = k + 1 < page.words.size() ? std::max(page.words[k + 1].start_ms, page.start_ms)
                                         : std::min(page.end_ms, page.words[k].end_ms + 150);
      // A word that starts together with its successor has no time of its own; if every word is
      // skipped, the page shows plainly for its whole span.
      if (e <= s) continue;
      if (style.active->box) push_word_box(l, k, s, e);
      push_line_events(l, s, e, k);
      shown_until = e;
    }
    if (shown_until < page.end_ms) push_line_events(l, shown_until, page.end_ms, std::nullopt);
  }
};

}  // namespace

// Builds the two blocks in parallel: whatever the first one changes, the second sets back to the
// base style, since the words after it share the same event.
std::pair<std::string, std::string> active_tags(const TextStyle& base, const std::optional<CaptionActive>& active,
                                                const StyleMetrics& metrics) {
  std::string on, off;
  if (!active) return {on, off};
  if (active->color) {
    on += "\\1c" + tag_color(*active->color);
    off += "\\1c" + tag_color(base.color);
  }
  if (active->outline) {
    on += "\\3c" + tag_color(active->outline->color);
    // A base without an outline counts as width 0, and the width tags are left out when both
    // widths agree.
    double base_width = base.outline ? base.outline->width : 0.0;
    if (std::abs(active->outline->width - base_width) > 0.000001) {
      on += fmt::format("\\bord{:.2f}", active->outline->width * metrics.em_px);
      off += fmt::format("\\bord{:.2f}", base_width * metrics.em_px);
    }
    off += "\\3c" + tag_color(base.outline ? base.outline->color : "#000000");
  }
  if (active->size_scale && std::abs(*active->size_scale - 1.0) > 0.000001) {
    on += fmt::format("\\fs{:.0f}", *active->size_scale * metrics.font_size);
    off += fmt::format("\\fs{:.0f}", metrics.font_size);
  }
  // Returns empty strings and not an empty pair of braces when the active look changes nothing.
  if (on.empty()) return {"", ""};
  return {"{" + on + "}", "{" + off + "}"};
}

std::optional<std::string> emit_captions(const std::vector<domain::plan::PlanPage>& pages, const CaptionStyle& style, double x,
                                         double y, std::uint32_t size, const SubtitleFont& font, std::uint32_t W,
                                         std::uint32_t H) {
  // Points into `pages`; pages without words or with no positive duration are left out.
  std::vector<const domain::plan::PlanPage*> shown;
  for (const auto& p : pages)
    if (!p.words.empty() && p.start_ms < p.end_ms) shown.push_back(&p);
  if (shown.empty()) return std::nullopt;
  Writer w(style, style_metrics(font_metrics(font.data), size, style.base.tracking, W, H));
  w.X = round_i64(x * W);
  w.Y = round_i64(H * y);
  const bool active_box = style.active && style.active->box;
  std::int64_t pad = active_box ? round_i64(w.metrics.em_px * style.active->box->pad_x) : 0;
  if (active_box && pad > 0) {
    // The wider letter spacing applies to the space alone, and the tag after it restores the
    // style's tracking before the next word.
    w.separator = fmt::format("{{\\fsp{}}} ", pad) + spacing_tag(w.metrics.tracking_px);
    w.slab_room = static_cast<double>(pad);
  }
  // Mirrors the separator: a pad of 10, a space of 12 and a tracking of 1 give 23 px between
  // words.
  w.gap = static_cast<double>(pad) + measure_text(w.metrics.metrics, " ") * w.metrics.em_px + w.metrics.tracking_px;
  w.tags = active_tags(style.base, style.active, w.metrics);

  std::string styles = text_style_line("Cap", font.name, style.base, w.metrics, 5, 0, 0);
  if (style.base.box)
    styles += box_style_line("Blk", font.name, w.metrics.font_size, style.base.box->color, style.base.box->opacity);
  if (active_box)
    styles +=
        box_style_line("CapBox", font.name, w.metrics.font_size, style.active->box->color, style.active->box->opacity);
  // Has to run before the script is put together, as it fills w.events.
  for (const auto* p : shown) w.page_events(w.layout(*p, W));
  return script_header(W, H) + styles + std::string(events_header()) + w.events;
}

}  // namespace emit

std::optional<std::string> write_captions_ass(const domain::plan::PlanCaption& caption, const SubtitleFont& font,
                                              std::uint32_t width, std::uint32_t height) {
  // Pages pass through clamp_pages first, so the emitter works on its result and not on the
  // caption's raw pages.
  return emit::emit_captions(clamp_pages(caption), caption.style, caption.x, caption.y, caption.size, font, width,
                             height);
}

}  // namespace pipeline::captions
