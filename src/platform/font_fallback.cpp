#include "platform/font_fallback.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_ADVANCES_H

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/text_shaping.hpp"

namespace platform::font_fallback {

namespace {

// fontconfig's own start-up is not safe to race; everything after it is.
FcConfig* current_config() {
  static std::once_flag once;
  std::call_once(once, [] { FcInit(); });
  return FcConfigGetCurrent();
}

std::string xml_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A fallback font opened for measuring; the shaping font goes before the face.
struct OpenFace {
  FT_Face face = nullptr;
  std::unique_ptr<text_shaping::ShapingFont> shaping;
  double height = 0;  // font units: the height the renderer fills with the font size
  double units_per_em = 0;
};

// The "sans-serif" order of one configuration, as the renderer builds it for
// its per-character fallback, with the faces opened so far.
struct FallbackOrder {
  FcConfig* config = nullptr;
  FcFontSet* sorted = nullptr;
  FT_Library library = nullptr;
  std::map<std::pair<std::string, int>, OpenFace> faces;
};

FallbackOrder load_order(const std::string& config_text) {
  FallbackOrder order;
  current_config();
  order.config = FcConfigCreate();
  if (!FcConfigParseAndLoadFromMemory(order.config, reinterpret_cast<const FcChar8*>(config_text.c_str()), FcTrue) ||
      !FcConfigBuildFonts(order.config))
    return order;
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  FcPatternAddBool(pattern, FC_OUTLINE, FcTrue);
  FcConfigSubstitute(order.config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcPatternDel(pattern, FC_LANG);  // as the renderer does: the sort would follow the locale
  FcResult result;
  // Untrimmed: a family's bolder faces add no characters but are drawn too.
  order.sorted = FcFontSort(order.config, pattern, FcFalse, nullptr, &result);
  FcPatternDestroy(pattern);
  FT_Init_FreeType(&order.library);
  return order;
}

// OS/2 Windows ascent plus descent, else the hhea ascender less descender.
double face_height(FT_Face face) {
  double height = static_cast<double>(face->ascender - face->descender);
  auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  if (os2 && os2->usWinAscent + os2->usWinDescent > 0) height = os2->usWinAscent + os2->usWinDescent;
  return height;
}

const OpenFace* face_of(FallbackOrder& order, FcPattern* font) {
  FcChar8* file = nullptr;
  int index = 0;
  if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) return nullptr;
  FcPatternGetInteger(font, FC_INDEX, 0, &index);
  auto key = std::make_pair(std::string(reinterpret_cast<const char*>(file)), index);
  auto [it, added] = order.faces.try_emplace(key);
  OpenFace& open = it->second;
  if (added && order.library && FT_New_Face(order.library, key.first.c_str(), index, &open.face) == 0) {
    open.height = face_height(open.face);
    open.units_per_em = open.face->units_per_EM;
    open.shaping = std::make_unique<text_shaping::ShapingFont>(open.face);
  }
  return open.shaping && open.height > 0 && open.units_per_em > 0 ? &open : nullptr;
}

bool has_char(FcPattern* font, char32_t c) {
  FcCharSet* chars = nullptr;
  return FcPatternGetCharSet(font, FC_CHARSET, 0, &chars) == FcResultMatch &&
         FcCharSetHasChar(chars, static_cast<FcChar32>(c));
}

std::string family_of(FcPattern* font) {
  FcChar8* family = nullptr;
  return FcPatternGetString(font, FC_FAMILY, 0, &family) == FcResultMatch ? reinterpret_cast<const char*>(family) : "";
}

// The renderer takes the family of the first font of the order that has the
// character, then that family's face nearest the weight it asks for (the
// earlier on a tie); null when no font has it or that face cannot be read.
const OpenFace* drawing_face(FallbackOrder& order, char32_t c, int weight) {
  FcPattern* best = nullptr;
  std::string family;
  double best_distance = 0;
  for (int i = 0; order.sorted && i < order.sorted->nfont; ++i) {
    FcPattern* font = order.sorted->fonts[i];
    if (!has_char(font, c) || (best && family_of(font) != family)) continue;
    int fc_weight = FC_WEIGHT_REGULAR;
    FcPatternGetInteger(font, FC_WEIGHT, 0, &fc_weight);
    double distance = std::abs(FcWeightToOpenTypeDouble(fc_weight) - weight);
    if (!best) family = family_of(font);
    if (!best || distance < best_distance) {
      best = font;
      best_distance = distance;
    }
  }
  return best ? face_of(order, best) : nullptr;
}

}  // namespace

std::vector<FallbackRun> fallback_runs(const std::string& config_text, std::u32string_view text, int weight) {
  // One order per process: the configuration text never changes while it runs.
  static std::mutex mutex;
  static std::map<std::string, FallbackOrder> orders;
  std::lock_guard lock(mutex);
  auto it = orders.find(config_text);
  if (it == orders.end()) it = orders.emplace(config_text, load_order(config_text)).first;
  auto& order = it->second;
  std::vector<FallbackRun> runs;
  // Runs of characters drawn from one font are shaped whole, as the renderer shapes them.
  for (std::size_t start = 0; start < text.size();) {
    const OpenFace* face = drawing_face(order, text[start], weight);
    std::size_t end = start + 1;
    while (end < text.size() && drawing_face(order, text[end], weight) == face) ++end;
    FallbackRun run{end - start, 0, 0};
    if (face) {
      run.advance = static_cast<double>(face->shaping->advance(text.substr(start, end - start))) / face->units_per_em;
      run.height = face->height / face->units_per_em;
    }
    runs.push_back(run);
    start = end;
  }
  return runs;
}

std::shared_ptr<const Coverage> Coverage::installed() {
  std::shared_ptr<Coverage> coverage(new Coverage());
  FcCharSet* all = FcCharSetCreate();
  coverage->set_ = all;
  FcConfig* config = current_config();
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddBool(pattern, FC_OUTLINE, FcTrue);
  FcObjectSet* objects = FcObjectSetBuild(FC_CHARSET, FC_COLOR, nullptr);
  FcFontSet* fonts = FcFontList(config, pattern, objects);
  for (int i = 0; fonts && i < fonts->nfont; ++i) {
    FcBool colour = FcFalse;
    if (FcPatternGetBool(fonts->fonts[i], FC_COLOR, 0, &colour) == FcResultMatch && colour) continue;
    FcCharSet* chars = nullptr;
    if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &chars) == FcResultMatch) FcCharSetMerge(all, chars, nullptr);
  }
  if (fonts) FcFontSetDestroy(fonts);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return coverage;
}

Coverage::~Coverage() {
  if (set_) FcCharSetDestroy(static_cast<FcCharSet*>(set_));
}

bool Coverage::has(char32_t c) const {
  return FcCharSetHasChar(static_cast<FcCharSet*>(set_), static_cast<FcChar32>(c)) == FcTrue;
}

std::string config_text(const std::vector<std::string>& families) {
  current_config();
  std::string prefer;
  for (const auto& family : families) prefer += "      <string>" + xml_escaped(family) + "</string>\n";
  std::string system;
  if (FcChar8* file = FcConfigFilename(nullptr)) {
    system = reinterpret_cast<const char*>(file);
    FcStrFree(file);
  }
  // The rule comes before the system's files so that its families stand
  // ahead of the ones those files add for "sans-serif".
  std::string text =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n"
      "  <match target=\"pattern\">\n"
      "    <test name=\"family\"><string>sans-serif</string></test>\n"
      "    <edit name=\"family\" mode=\"prepend\" binding=\"strong\">\n" +
      prefer +
      "    </edit>\n"
      "  </match>\n";
  if (!system.empty()) text += "  <include ignore_missing=\"yes\">" + xml_escaped(system) + "</include>\n";
  text += "</fontconfig>\n";
  return text;
}

}  // namespace platform::font_fallback
