/*
 * Turns text overlays into finished script documents by walking the whole item list once per
 * distinct font folder and letting each matching text append to two shared strings, styles and
 * events. A text's content runs from paragraph cleaning through word splitting and width wrapping
 * to lines, and each line with words becomes its own positioned event around the text's centre.
 * Wrapping and placement use the same style metrics, so the measured width and the drawn size must
 * be changed together.
 */
#include "pipeline/captions/texts.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "error/text.hpp"
#include "pipeline/captions/emit/script.hpp"

namespace pipeline::captions {

namespace {

// Appends the styles and events of text n to a folder's script parts.
void append_text(std::size_t n, const domain::plan::PlanText& text, const SubtitleFont& font, std::uint32_t W,
                 std::uint32_t H, std::string& styles, std::string& events) {
  if (text.tl_end_ms <= text.tl_start_ms) return;
  auto metrics = style_metrics(font_metrics(font.data), text.size, text.style.tracking, W, H);
  // Lines may take up to 88% of the frame width, for example 950.4 px of 1080.
  auto lines = collect_text_lines(text, metrics, 0.88 * W);
  // Blank paragraphs come back as empty lines, so the list itself is not empty for a blank text.
  // Leaving here, before anything is appended, keeps a box from being drawn around nothing.
  if (std::all_of(lines.begin(), lines.end(), [](const auto& l) { return l.empty(); })) return;
  auto cx = round_i64(text.x * W), cy = round_i64(text.y * H);
  if (text.style.box) {
    auto name = fmt::format("B{}", n);
    styles += emit::box_style_line(name, font.name, metrics.font_size, text.style.box->color, text.style.box->opacity);
    emit::push_box_event(events, name, text.style, metrics, lines, cx, cy, text.tl_start_ms, text.tl_end_ms);
  }
  auto style_name = fmt::format("T{}", n);
  styles += emit::text_style_line(style_name, font.name, text.style, metrics, 5, 0, 0);
  double pitch = 1.15 * metrics.em_px;
  // The block of lines is centred on cy. With an em of 100 px the pitch is 115, so three lines
  // around cy 960 start at 787.5 and have their centres at 845, 960 and 1075.
  double top = static_cast<double>(cy) - static_cast<double>(lines.size()) * pitch / 2;
  auto tags = emit::transform_tags(text.style, metrics, std::pair{cx, cy});
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A blank line emits nothing, but its index still counts, so it leaves a gap one pitch high.
    if (lines[i].empty()) continue;
    auto yi = round_i64(top + (static_cast<double>(i) + 0.5) * pitch);
    // \q2 turns off the renderer's own wrapping, since the lines are already broken, and \an5
    // makes the position the line's centre, which is what yi holds.
    auto prefix = fmt::format("{{\\q2\\an5\\pos({},{}){}}}", cx, yi, tags);
    emit::dialogue_line(events, 1, style_name, text.tl_start_ms, text.tl_end_ms, prefix,
                        emit::line_markup(lines[i], metrics));
  }
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t pos = 0; pos < text.size();) {
    // Bytes that do not decode stay in the current word. The loop advances by the decoded size, so
    // that size must be at least 1 for invalid input too.
    auto cp = error::text::decode(text, pos);
    if (cp.valid && error::text::is_space(cp.value)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // built in it.
      word.clear();
    } else {
      word.append(text.substr(pos, cp.size));
    }
    pos += cp.size;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> collect_text_lines(const domain::plan::PlanText& text, const StyleMetrics& metrics, double max_px) {
  std::vector<std::string> lines;
  // The space between words carries tracking like any other character, so it is added to the
  // measured width.
  double gap = measure_text(metrics.metrics, " ") * metrics.em_px + metrics.tracking_px;
  std::string_view rest = text.content;
  while (true) {
    auto nl = rest.find('\n');
    // On the last paragraph nl is npos and substr takes all that remains. Content ending in a line
    // feed therefore yields a final empty line: "a\n" gives "a" and "".
    auto paragraph = prepare_text(rest.substr(0, nl), text.style.uppercase);
    auto words = split_words(paragraph);
    if (words.empty()) {
      lines.emplace_back();
    } else {
      for (auto& line : wrap_words(words, metrics.metrics, metrics.em_px, gap, max_px)) lines.push_back(std::move(line));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<TextsFile> write_texts_ass(const std::vector<TextWithFont>& items, std::uint32_t width,
                                       std::uint32_t height) {
  std::vector<std::filesystem::path> folders;
  for (const auto& [text, font] : items)
    if (std::find(folders.begin(), folders.end(), font.dir) == folders.end()) folders.push_back(font.dir);
  std::vector<TextsFile> files;
  for (const auto& folder : folders) {
    std::string styles, events;
    // n is the index in the full list, not within the folder; the style names depend on that.
    for (std::size_t n = 0; n < items.size(); ++n)
      if (items[n].second.dir == folder) append_text(n, items[n].first, items[n].second, width, height, styles, events);
    if (events.empty()) continue;
    files.push_back({emit::script_header(width, height) + styles + std::string(emit::events_header()) + events, folder});
  }
  return files;
}

}  // namespace pipeline::captions
