#pragma once
// The installed fonts as the subtitle renderer sees them (fontconfig). For a
// character that a style's own font lacks, the renderer asks fontconfig for
// the fonts of "sans-serif", in order, and draws the character with the
// first one that has it. This module says which characters some installed
// outline font can draw at all, and writes the configuration that puts a
// chosen list of families at the head of that order.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::font_fallback {

// What the installed outline fonts cover together. Colour-bitmap fonts do
// not count: the renderer draws outlines only.
class Coverage {
 public:
  // Reads fontconfig's font list (its cache) anew on every call.
  static std::shared_ptr<const Coverage> installed();
  ~Coverage();
  Coverage(const Coverage&) = delete;
  Coverage& operator=(const Coverage&) = delete;

  bool has(char32_t c) const;

 private:
  Coverage() = default;
  void* set_ = nullptr;  // the FcCharSet of the union
};

// The advance of the character's glyph in the first font that `config_text`
// (a configuration from config_text) puts in the "sans-serif" order and that
// has the character, as a fraction of that font's height (OS/2 Windows ascent
// plus descent): the renderer sizes every font so that this height fills the
// style's font size. None when no font has the character.
std::optional<double> fallback_advance(const std::string& config_text, char32_t c);

// A fontconfig configuration file: the system's own, with `families` tried
// first, in order, wherever "sans-serif" is asked for (family names are
// written as XML text, escaped).
std::string config_text(const std::vector<std::string>& families);

}  // namespace platform::font_fallback
