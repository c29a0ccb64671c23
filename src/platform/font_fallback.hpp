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

// Text as the renderer draws it from the fonts that `config_text` (a
// configuration from config_text) puts in the "sans-serif" order: each
// character from the first family that has it, in that family's face nearest
// `weight` (OpenType weight class), each run of one font shaped whole.
struct FallbackRun {
  std::size_t length = 0;  // characters
  double advance = 0;      // ems of the run's font
  double height = 0;       // the font's OS/2 Windows ascent plus descent in ems; 0 when no font has them
};
std::vector<FallbackRun> fallback_runs(const std::string& config_text, std::u32string_view text,
                                       int weight = 400);

// A fontconfig configuration file: the system's own, with `families` tried
// first, in order, wherever "sans-serif" is asked for (family names are
// written as XML text, escaped).
std::string config_text(const std::vector<std::string>& families);

}  // namespace platform::font_fallback
