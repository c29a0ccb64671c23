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
#include <string_view>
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

// The width of text drawn from the fonts that `config_text` (a configuration
// from config_text) puts in the "sans-serif" order: each character from the
// first font that has it, each run of one font shaped whole, every run's
// advance a fraction of its font's height (OS/2 Windows ascent plus descent):
// the renderer sizes every font so that this height fills the style's font
// size.
struct FallbackWidth {
  double heights = 0;       // the runs' advances, in font heights
  std::size_t missing = 0;  // characters no font has
};
FallbackWidth fallback_width(const std::string& config_text, std::u32string_view text);

// A fontconfig configuration file: the system's own, with `families` tried
// first, in order, wherever "sans-serif" is asked for (family names are
// written as XML text, escaped).
std::string config_text(const std::vector<std::string>& families);

}  // namespace platform::font_fallback
