# The models that come with Brolvek, with their makers and licences. One list,
# kept with the interface (whose About section names them) and embedded here
# for the support diagnostics.
set(BUILT_IN_MODELS_JSON "${PROJECT_SOURCE_DIR}/ui/src/settings/built-in-models.json")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${BUILT_IN_MODELS_JSON}")
file(READ "${BUILT_IN_MODELS_JSON}" BUILT_IN_MODELS_TEXT)
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/built_in_models.cpp" @ONLY CONTENT
"// Generated from ui/src/settings/built-in-models.json; do not edit.
#include <string_view>

namespace commands::support::detail {
extern const std::string_view built_in_models_json;
const std::string_view built_in_models_json = R\"models(@BUILT_IN_MODELS_TEXT@)models\";
}  // namespace commands::support::detail
")
add_library(brolvek_built_in_models STATIC "${CMAKE_BINARY_DIR}/generated/built_in_models.cpp")
target_link_libraries(brolvek_deps INTERFACE brolvek_built_in_models)
