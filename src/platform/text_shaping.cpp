/*
 * Measures text by letting HarfBuzz shape a whole run and adding up the glyph advances; the
 * constructor builds the one font that every advance call then shapes with.
 */
#include "platform/text_shaping.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb.h>

namespace platform::text_shaping {

ShapingFont::ShapingFont(FT_FaceRec_* face) {
  hb_face_t* shaping_face = hb_ft_face_create_referenced(face);
  font_ = hb_font_create(shaping_face);  // scaled to units per em: advances in font units
  // The font holds its own reference to the face, so only this local one is dropped.
  hb_face_destroy(shaping_face);
}

ShapingFont::~ShapingFont() { hb_font_destroy(font_); }

std::int64_t ShapingFont::advance(std::u32string_view run) const {
  if (run.empty()) return 0;
  hb_buffer_t* buffer = hb_buffer_create();
  hb_buffer_add_utf32(buffer, reinterpret_cast<const std::uint32_t*>(run.data()), static_cast<int>(run.size()), 0,
                      static_cast<int>(run.size()));
  // hb_shape needs a direction, so the properties are guessed first.
  hb_buffer_guess_segment_properties(buffer);
  hb_shape(font_, buffer, nullptr, 0);
  unsigned int count = 0;
  // The positions belong to the buffer and must be summed before it is destroyed.
  const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
  std::int64_t total = 0;
  for (unsigned int i = 0; i < count; ++i) total += positions[i].x_advance;
  hb_buffer_destroy(buffer);
  return total;
}

}  // namespace platform::text_shaping
