/*
 * Builds the fallback caption look over the struct defaults; fill opacity, blur, box and rotation
 * stay absent.
 */
#include "domain/text_style.hpp"

namespace domain::text_style {

CaptionStyle default_caption_style() {
  CaptionStyle style;
  style.base.font = "Anton";
  style.base.weight = 400;
  style.base.uppercase = true;
  style.base.color = "#ffffff";
  style.base.outline = TextOutline{0.06, "#000000"};
  style.base.shadow = TextShadow{0.03, "#000000", 0.5};
  style.base.tracking = 0.01;
  // The optional must hold a value before the arrow can reach its members.
  style.active = CaptionActive{};
  style.active->color = "#ffd60a";
  return style;
}

}  // namespace domain::text_style
