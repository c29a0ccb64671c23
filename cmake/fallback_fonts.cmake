# The font families that captions and texts fall back to, in order, for a
# character their own font lacks. One list, kept with the interface (whose
# previews name the same families) and embedded here for the renderer.
set(FALLBACK_FONTS_JSON "${PROJECT_SOURCE_DIR}/ui/src/styles/fallback-fonts.json")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${FALLBACK_FONTS_JSON}")
file(READ "${FALLBACK_FONTS_JSON}" FALLBACK_FONTS_TEXT)
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/fallback_fonts.cpp" @ONLY CONTENT
"// Generated from ui/src/styles/fallback-fonts.json; do not edit.
#include <string_view>

namespace pipeline::captions::detail {
extern const std::string_view fallback_fonts_json;
const std::string_view fallback_fonts_json = R\"fonts(@FALLBACK_FONTS_TEXT@)fonts\";
}  // namespace pipeline::captions::detail
")
add_library(brolvek_fallback_fonts STATIC "${CMAKE_BINARY_DIR}/generated/fallback_fonts.cpp")

# fontconfig: which installed fonts the subtitle renderer can fall back to.
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
target_link_libraries(brolvek_deps INTERFACE brolvek_fallback_fonts PkgConfig::FONTCONFIG)
