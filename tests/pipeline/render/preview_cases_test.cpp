// The cases the editor's preview and the export share (tests/preview_cases.json,
// read by the interface's tests too): where each window's picture lands and
// what it shows of its source, and the box a text's lines fill, as the export
// computes them, and where a caption word begins and ends against the
// silences. A crop that moves is read from its filter expressions, as
// ffmpeg evaluates them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <limits>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline/captions/bidi.hpp"
#include "pipeline/captions/emit/captions.hpp"
#include "pipeline/captions/pages.hpp"
#include "pipeline/captions/texts.hpp"
#include "pipeline/plan/layout.hpp"
#include "pipeline/render/graph.hpp"

namespace {

namespace plan = pipeline::plan;
namespace graph = pipeline::render::graph;
namespace view = pipeline::render::view;
namespace captions = pipeline::captions;
using nlohmann::json;

// Reads the table once, on first use, and shares it between the tests. An absent file gives an
// empty text, on which json::parse throws. The table is const, and operator[] on a const json
// needs the key to exist, so optional fields are asked for through contains() or value().
const json& cases() {
  static const json table = [] {
    std::ifstream in(std::string(BROLVEK_SOURCE_DIR) + "/tests/preview_cases.json");
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
  }();
  return table;
}

double tolerance(const char* name) { return cases()["tolerance"][name].get<double>(); }

// The aspect key has to be present even when there is none to set: the table then holds null, and
// the view's aspect stays empty.
domain::plan::SrcView view_of(const json& v) {
  domain::plan::SrcView s{v["cx"].get<double>(), v["cy"].get<double>(), v["zoom"].get<double>(), std::nullopt};
  if (!v["aspect"].is_null()) s.aspect = v["aspect"].get<double>();
  return s;
}

// Any name not listed here becomes Ease::None without a failure, so an ease newly used in the
// table needs its own line.
domain::plan::Ease ease_of(const std::string& name) {
  if (name == "linear") return domain::plan::Ease::Linear;
  if (name == "ease-in") return domain::plan::Ease::EaseIn;
  if (name == "ease-out") return domain::plan::Ease::EaseOut;
  if (name == "ease-in-out") return domain::plan::Ease::EaseInOut;
  return domain::plan::Ease::None;
}

// Serves windows and b-roll alike. No "keys" entry gives nullopt, whereas an empty list gives a
// vector without keys, so the two stay distinct for the code under test.
std::optional<std::vector<domain::plan::PlanKey>> keys_of(const json& w) {
  if (!w.contains("keys")) return std::nullopt;
  std::vector<domain::plan::PlanKey> keys;
  for (const auto& k : w["keys"]) keys.push_back({k["t_ms"].get<std::int64_t>(), view_of(k["view"]), ease_of(k["ease"])});
  return keys;
}

domain::plan::PlanWindow window_of(const json& w) {
  domain::plan::PlanWindow out;
  const auto& f = w["frame"];
  out.frame = {f[0].get<double>(), f[1].get<double>(), f[2].get<double>(), f[3].get<double>()};
  out.facecam = w.value("facecam", false);
  out.contain = w.value("contain", false);
  out.src = view_of(w["view"]);
  out.keys = keys_of(w);
  if (w.contains("broll")) {
    const auto& b = w["broll"];
    domain::plan::PlanBroll broll;
    // This id has to match the input map in WindowsLandAndCropAsTheTableSays. A b-roll whose id
    // has no input would be drawn from the main video instead, and its crop measured against the
    // wrong source.
    broll.asset_id = "b-roll";
    broll.dims = {b["dims"][0].get<std::uint32_t>(), b["dims"][1].get<std::uint32_t>()};
    broll.src_start_ms = b["start_ms"].get<std::int64_t>();
    broll.src_end_ms = b["end_ms"].get<std::int64_t>();
    broll.view = view_of(b["view"]);
    broll.keys = keys_of(b);
    out.broll = broll;
  }
  return out;
}

// A case either names a layout, whose windows are then computed by the plan code from the output
// and source sizes, or lists its windows itself. The sizes play no part in the second form, since
// its frames are fractions.
std::vector<domain::plan::PlanWindow> windows_of(const json& c, double W, double H, double sw, double sh) {
  std::vector<domain::plan::PlanWindow> out;
  if (c.contains("layout")) {
    for (auto& w : plan::layout_windows(plan::parse_layout_mode(c["layout"].get<std::string>()), W, H, sw, sh))
      out.push_back(w.window);
  } else {
    for (const auto& w : c["windows"]) out.push_back(window_of(w));
  }
  return out;
}

// ffmpeg's expression language as far as the crop tracks use it: numbers,
// named variables, + - * /, unary minus, parentheses, if, lt and clip.
class ExprReader {
 public:
  // Keeps a view of the text and a reference to the variables, so both must outlive the reader.
  ExprReader(std::string_view text, const std::map<std::string, double>& vars) : text_(text), vars_(vars) {}
  // Parses from the lowest precedence down: sum calls product, which calls factor, which calls sum
  // again inside parentheses and arguments. Text left over after a complete expression is a
  // failure, so unsupported syntax can't pass as a shorter expression.
  double read() {
    double v = sum();
    EXPECT_EQ(at_, text_.size()) << "unread: " << text_.substr(at_);
    return v;
  }

 private:
  // Moves past the character only when it matches, so a failed try leaves the position for the
  // next alternative. Blanks are not skipped.
  bool eat(char c) {
    if (at_ < text_.size() && text_[at_] == c) return ++at_, true;
    return false;
  }
  // The loop makes equal operators group from the left: 8-3-2 is (8-3)-2 = 3, where recursing on
  // the right side would give 7.
  double sum() {
    double v = product();
    for (;;) {
      if (eat('+')) v += product();
      else if (eat('-')) v -= product();
      else return v;
    }
  }
  double product() {
    double v = factor();
    for (;;) {
      if (eat('*')) v *= factor();
      else if (eat('/')) v /= factor();
      else return v;
    }
  }
  // A leading minus applies to the next factor alone, so -2*3 reads as (-2)*3.
  double factor() {
    if (eat('-')) return -factor();
    if (eat('(')) {
      double v = sum();
      EXPECT_TRUE(eat(')'));
      return v;
    }
    if (at_ < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[at_])) || text_[at_] == '.')) {
      // stod reports how many characters it took, which is how far to advance. It needs a
      // std::string, hence the copy of the rest of the text.
      std::size_t used = 0;
      double v = std::stod(std::string(text_.substr(at_)), &used);
      at_ += used;
      return v;
    }
    std::string name;
    while (at_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[at_]))) name += text_[at_++];
    // A name without an opening parenthesis is a variable. An unexpected character gives an empty
    // name, which ends up here too and fails as an unknown variable.
    if (!eat('(')) {
      EXPECT_TRUE(vars_.contains(name)) << name;
      return vars_.contains(name) ? vars_.at(name) : 0;
    }
    // Arguments are all evaluated before the function is chosen, both branches of an if included,
    // so an unknown name in the branch not taken is still reported.
    std::vector<double> args{sum()};
    while (eat(',')) args.push_back(sum());
    EXPECT_TRUE(eat(')'));
    if (name == "if" && args.size() == 3) return args[0] != 0 ? args[1] : args[2];
    if (name == "lt" && args.size() == 2) return args[0] < args[1] ? 1 : 0;
    if (name == "clip" && args.size() == 3) return std::max(args[1], std::min(args[0], args[2]));
    ADD_FAILURE() << "unknown function " << name;
    return 0;
  }

  std::string_view text_;
  const std::map<std::string, double>& vars_;
  std::size_t at_ = 0;
};

double evaluate(std::string text, const std::map<std::string, double>& vars) {
  // Commas are escaped in a filter graph, where a bare one would end the filter. Erasing the
  // backslash leaves the position on the comma, and the search goes on from there: "lt(t\,2)"
  // becomes "lt(t,2)", which is 1 at t = 1.
  for (auto at = text.find("\\,"); at != std::string::npos; at = text.find("\\,", at)) text.erase(at, 1);
  return ExprReader(text, vars).read();
}

// What a window's picture shows of its source `t_s` seconds into the piece.
view::CropRect crop_at(const view::CropMotion& motion, double t_s, double sw, double sh) {
  if (const auto* s = std::get_if<view::Static>(&motion)) return {s->x, s->y, s->w, s->h};
  if (const auto* p = std::get_if<view::Pan>(&motion)) {
    // The crop filter keeps its rectangle inside the picture.
    double x = std::clamp(evaluate(p->x_expr, {{"t", t_s}}), 0.0, sw - p->w);
    double y = std::clamp(evaluate(p->y_expr, {{"t", t_s}}), 0.0, sh - p->h);
    return {x, y, p->w, p->h};
  }
  // zoompan shows box/zoom of the bounding box from its corner (x, y); the final crop keeps its middle.
  const auto& z = std::get<view::Zoom>(motion);
  // The zoom comes first because the x and y expressions may refer to it by name.
  double zoom = evaluate(z.z_expr, {{"it", t_s}});
  // iw and ih are the bounding box's size, not the source's, because the expressions work inside
  // that box. Its corner (x0, y0) is added at the end to get back to source pixels.
  std::map<std::string, double> vars{{"it", t_s}, {"zoom", zoom}, {"iw", z.box_w}, {"ih", z.box_h}};
  double seen_w = z.box_w / zoom, seen_h = z.box_h / zoom;
  auto [fw, fh] = z.final_crop.value_or(std::pair{z.box_w, z.box_h});
  // Scales the final crop from box pixels to what is seen. With an 800x800 box at zoom 2, 400x400
  // is seen; a final crop of 400x800 then shows 200x400 of the source, and centring it moves the
  // left edge in by (400 - 200) / 2 = 100.
  double w = seen_w * fw / z.box_w, h = seen_h * fh / z.box_h;
  return {static_cast<double>(z.x0) + evaluate(z.x_expr, vars) + (seen_w - w) / 2,
          static_cast<double>(z.y0) + evaluate(z.y_expr, vars) + (seen_h - h) / 2, w, h};
}

TEST(PreviewCases, WindowsLandAndCropAsTheTableSays) {
  const double crop_px = tolerance("crop_px");
  for (const auto& c : cases()["windows"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    auto W = c["out"][0].get<std::uint32_t>(), H = c["out"][1].get<std::uint32_t>();
    auto sw = c["source"][0].get<double>(), sh = c["source"][1].get<double>();
    auto start = c["piece"][0].get<std::int64_t>(), end = c["piece"][1].get<std::int64_t>();
    auto windows = windows_of(c, W, H, sw, sh);
    // Maps the id that window_of gives to b-roll to input 1, so that those windows read their own
    // footage.
    auto boxes = graph::window_boxes(windows, start, end, W, H, {{"b-roll", 1}});
    auto layers = graph::window_layers(boxes, start, sw, sh, 30);
    const auto& want = c["boxes"];
    // Stops the case on a different count, since the loop indexes the table's boxes by layer
    // number.
    ASSERT_EQ(layers.size(), want.size());
    for (std::size_t i = 0; i < layers.size(); ++i) {
      SCOPED_TRACE("window " + std::to_string(i));
      const auto& l = layers[i];
      const auto& at = want[i]["at"];
      // The place on the output must match to the pixel; the tolerance is for the crop alone.
      EXPECT_EQ((std::vector<std::int64_t>{l.x, l.y, l.w, l.h}), at.get<std::vector<std::int64_t>>());
      if (!want[i].contains("crop")) continue;
      const auto& broll = boxes[i].window->broll;
      // A crop is measured in the pixels of whatever the window shows. The b-roll's size is read
      // only when the layer uses it, as other windows may have none.
      double source_w = l.broll ? broll->dims.w : sw, source_h = l.broll ? broll->dims.h : sh;
      // at_ms is on the piece's clock, so the expressions get seconds since its start: a piece
      // from 1000 looked at 2500 is evaluated at 1.5. Without at_ms the first instant is used.
      auto got = crop_at(l.motion, static_cast<double>(c.value("at_ms", start) - start) / 1000, source_w, source_h);
      auto crop = want[i]["crop"].get<std::vector<double>>();
      EXPECT_NEAR(got.x, crop[0], crop_px);
      EXPECT_NEAR(got.y, crop[1], crop_px);
      EXPECT_NEAR(got.w, crop[2], crop_px);
      EXPECT_NEAR(got.h, crop[3], crop_px);
    }
  }
}

// The numbers of a drawing path ("m 10 0 l 90 0 b ..."), in order.
std::vector<double> path_numbers(const std::string& path) {
  std::vector<double> out;
  std::istringstream in(path);
  // Tokens are split at blanks, and one holding anything but digits, dots and minus signs is a
  // drawing command and is passed over.
  for (std::string token; in >> token;)
    if (token.find_first_not_of("-.0123456789") == std::string::npos) out.push_back(std::stod(token));
  return out;
}

// What events_of gathers from one subtitle document: layer 1 events are text, layer 0 the
// background. The box stays empty when there is no background event, which expect_box turns into a
// failure.
struct Events {
  std::vector<std::string> lines;  // the text of each line event
  std::vector<double> box;         // left, top, right, bottom of the background box
};

// Left, top, right and bottom of a drawing event's path.
std::vector<double> path_box(const std::string& line) {
  // The drawing lies between the tag ending in \p1}, whose four characters are skipped, and the
  // {\p0} that closes it. The line must hold both.
  auto from = line.find("\\p1}") + 4;
  auto numbers = path_numbers(line.substr(from, line.find("{\\p0}") - from));
  // Starting from infinities lets the first point set all four sides, and a path without points
  // leaves values that no expected box can match.
  double inf = std::numeric_limits<double>::infinity();
  std::vector<double> box{inf, inf, -inf, -inf};
  // Numbers are taken as x, y pairs, and a curve's control points count like any other point. "m
  // 10 0 l 90 0 l 90 40 l 10 40" gives 10, 0, 90, 40.
  for (std::size_t k = 0; k + 1 < numbers.size(); k += 2) {
    box[0] = std::min(box[0], numbers[k]);
    box[1] = std::min(box[1], numbers[k + 1]);
    box[2] = std::max(box[2], numbers[k]);
    box[3] = std::max(box[3], numbers[k + 1]);
  }
  return box;
}

Events events_of(const std::string& document) {
  Events out;
  std::istringstream in(document);
  for (std::string line; std::getline(in, line);) {
    // The visible text starts after the first closing brace, which ends the override tags. Without
    // a brace, find's npos plus one wraps to 0 and the whole line is kept.
    if (line.rfind("Dialogue: 1,", 0) == 0) out.lines.push_back(line.substr(line.find('}') + 1));
    else if (line.rfind("Dialogue: 0,", 0) == 0) out.box = path_box(line);
  }
  return out;
}

// The table gives left, top, width and height, while the box read back has right and bottom edges:
// 10, 20, 110, 60 matches a wanted 10, 20, 100, 40.
void expect_box(const std::vector<double>& got, const json& want, double within) {
  auto rect = want.get<std::vector<double>>();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_NEAR(got[0], rect[0], within);
  EXPECT_NEAR(got[1], rect[1], within);
  EXPECT_NEAR(got[2] - got[0], rect[2], within);
  EXPECT_NEAR(got[3] - got[1], rect[3], within);
}

TEST(PreviewCases, TextsWrapAndFillTheBoxTheTableSays) {
  const double text_px = tolerance("text_px");
  const auto metrics = captions::font_metrics(std::nullopt);
  for (const auto& c : cases()["texts"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    auto W = c["out"][0].get<std::uint32_t>(), H = c["out"][1].get<std::uint32_t>();
    domain::plan::PlanText text;
    text.tl_end_ms = 1000;
    text.content = c["content"].get<std::string>();
    text.x = c["x"].get<double>();
    text.y = c["y"].get<double>();
    text.size = c["size"].get<std::uint32_t>();
    text.style.font = "Inter";
    text.style.weight = 400;
    text.style.color = "#FFFFFF";
    text.style.uppercase = c.value("uppercase", false);
    text.style.box = domain::text_style::TextBox{"#000000", 0.6, c["box"]["pad_x"].get<double>(),
                                                 c["box"]["pad_y"].get<double>(), 0};
    // Checks the em size in pixels by itself first, so that a wrong scale is told apart from wrong
    // wrapping.
    EXPECT_NEAR(captions::style_metrics(metrics, text.size, std::nullopt, W, H).em_px, c["em"].get<double>(), 1e-9);

    // The font's path leads nowhere, so the expected layout can't depend on reading that file.
    auto files = captions::write_texts_ass({{text, captions::SubtitleFont{"Inter", "/nonexistent", std::nullopt}}}, W, H);
    ASSERT_EQ(files.size(), 1u);
    auto events = events_of(files[0].document);
    std::vector<std::string> shown;
    for (const auto& line : c["lines"]) {
      const auto line_text = line["text"].get<std::string>();
      EXPECT_NEAR(captions::measure_text(metrics, line_text), line["em"].get<double>(), 1e-9);
      if (line.contains("dir")) {
        // The subtitle renderer lays each line out in the direction of its first letter.
        const auto dir = captions::bidi::first_strong(line_text);
        // Any result other than right-to-left counts as "ltr", including that of a line with no
        // letter of a definite direction.
        EXPECT_EQ(dir == captions::bidi::Direction::RightToLeft ? "rtl" : "ltr", line["dir"].get<std::string>()) << line_text;
      }
      // An empty line is still measured above, but no text event is expected for it.
      if (!line_text.empty()) shown.push_back(line_text);
    }
    EXPECT_EQ(events.lines, shown);
    expect_box(events.box, c["block"], text_px);
  }
}

TEST(PreviewCases, TheSpokenWordsSlabGoesWhereTheTableSays) {
  const double text_px = tolerance("text_px");
  const auto metrics = captions::font_metrics(std::nullopt);
  for (const auto& c : cases()["captions"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    auto W = c["out"][0].get<std::uint32_t>(), H = c["out"][1].get<std::uint32_t>();
    EXPECT_NEAR(captions::measure_text(metrics, " "), c["space_em"].get<double>(), 1e-9);
    domain::plan::PlanPage page{0, 1000, {}};
    // Words follow one another without gaps, 300 ms each: the first runs 0 to 300, the second 300
    // to 600.
    std::int64_t at = 0;
    for (const auto& word : c["words"]) {
      EXPECT_NEAR(captions::measure_text(metrics, word["text"].get<std::string>()), word["em"].get<double>(), 1e-9);
      page.words.push_back({word["text"].get<std::string>(), at, at + 300});
      at += 300;
    }
    domain::text_style::CaptionStyle style;
    style.base.font = "Inter";
    style.base.weight = 400;
    style.base.color = "#FFFFFF";
    // The active style has to exist before a box can be set on it; its other fields keep their
    // defaults.
    style.active = domain::text_style::CaptionActive{};
    style.active->box = domain::text_style::TextBox{"#F59E0B", 1, c["active_box"]["pad_x"].get<double>(),
                                                    c["active_box"]["pad_y"].get<double>(), 0};
    if (c.contains("box"))
      style.base.box = domain::text_style::TextBox{"#000000", 0.6, c["box"]["pad_x"].get<double>(),
                                                   c["box"]["pad_y"].get<double>(), 0};
    auto document = captions::emit::emit_captions({page}, style, c["x"].get<double>(), c["y"].get<double>(),
                                                  c["size"].get<std::uint32_t>(),
                                                  captions::SubtitleFont{"Inter", "/nonexistent", std::nullopt}, W, H);
    ASSERT_TRUE(document);
    std::vector<std::vector<double>> slabs, blocks;
    std::istringstream in(*document);
    for (std::string line; std::getline(in, line);) {
      // Layer 2 holds the slabs behind the spoken words and layer 0 the block behind the whole
      // text. Slabs are compared in document order, so the table must list them in that order.
      if (line.rfind("Dialogue: 2,", 0) == 0) slabs.push_back(path_box(line));
      if (line.rfind("Dialogue: 0,", 0) == 0) blocks.push_back(path_box(line));
    }
    const auto& want = c["slabs"];
    ASSERT_EQ(slabs.size(), want.size());
    for (std::size_t k = 0; k < slabs.size(); ++k) expect_box(slabs[k], want[k], text_px);
    // A case without "block" must produce no layer 0 event at all, so a stray background fails
    // too.
    ASSERT_EQ(blocks.size(), c.contains("block") ? 1u : 0u);
    if (c.contains("block")) expect_box(blocks[0], c["block"], text_px);
  }
}

TEST(PreviewCases, CaptionWordsBeginAndEndAsThePreviewsDo) {
  for (const auto& c : cases()["word_edges"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    pipeline::transcribe::Transcript transcript;
    const auto start = c["word"][0].get<std::int64_t>(), end = c["word"][1].get<std::int64_t>();
    // One segment holding one word with the same times, so the silences alone can move the word's
    // edges.
    transcript.segments.push_back({"word", start, end, {{"word", start, end, 1.0f}}});
    std::vector<pipeline::peaks::SilenceSpan> silences;
    for (const auto& s : c["silences"]) silences.push_back({s[0].get<std::int64_t>(), s[1].get<std::int64_t>()});
    const auto pages = captions::build_pages(transcript, {{0, 100'000}}, silences);
    // Both counts are asserted before the first page and word are indexed; a word dropped or split
    // in two ends the test here.
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(pages[0].words.size(), 1u);
    EXPECT_EQ(pages[0].words[0].start_ms, c["edges"][0].get<std::int64_t>());
    EXPECT_EQ(pages[0].words[0].end_ms, c["edges"][1].get<std::int64_t>());
  }
}

}  // namespace
