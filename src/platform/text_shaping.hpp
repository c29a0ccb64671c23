#pragma once
// Text shaped as the subtitle renderer shapes it (HarfBuzz over a FreeType
// face): joined Arabic letters, ligatures and kerning give the advances the
// drawn text has, not the sum of each character's own glyph.
#include <cstdint>
#include <memory>
#include <string_view>

struct FT_FaceRec_;
struct hb_font_t;

namespace platform::text_shaping {

// A face ready for shaping, in font units. The FreeType face must outlive it.
class ShapingFont {
 public:
  explicit ShapingFont(FT_FaceRec_* face);
  ~ShapingFont();
  ShapingFont(const ShapingFont&) = delete;
  ShapingFont& operator=(const ShapingFont&) = delete;

  // The summed advance of the run shaped whole, in font units (direction and
  // script as the run's own letters say).
  std::int64_t advance(std::u32string_view run) const;

 private:
  hb_font_t* font_ = nullptr;
};

}  // namespace platform::text_shaping
