# Builds the web interface (ui/ -> ui/dist) when any of its inputs changed, then
# compiles dist/ into a brotli table that is linked into the executable.
set(UI_DIR "${CMAKE_CURRENT_SOURCE_DIR}/ui")
file(GLOB_RECURSE UI_INPUTS CONFIGURE_DEPENDS
  "${UI_DIR}/src/*" "${UI_DIR}/public/*")
list(APPEND UI_INPUTS "${UI_DIR}/index.html" "${UI_DIR}/package-lock.json"
  "${UI_DIR}/vite.config.ts" "${UI_DIR}/tsconfig.json" "${CMAKE_CURRENT_SOURCE_DIR}/VERSION")
list(FILTER UI_INPUTS EXCLUDE REGEX "\\.test\\.tsx?$")

# The built-in fonts: the interface's @fontsource faces merged into TrueType
# files (Debian's fontTools), shipped in dist/fonts with the interface.
find_program(BROLVEK_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
set(FONTS_DIR "${CMAKE_CURRENT_BINARY_DIR}/fonts")
set(FONTS_STAMP "${CMAKE_CURRENT_BINARY_DIR}/fonts.stamp")
add_custom_command(
  OUTPUT "${FONTS_STAMP}"
  COMMAND "${BROLVEK_SYSTEM_PYTHON}" "${CMAKE_CURRENT_SOURCE_DIR}/scripts/make_builtin_fonts.py"
          "${UI_DIR}/node_modules" "${FONTS_DIR}"
  COMMAND "${CMAKE_COMMAND}" -E touch "${FONTS_STAMP}"
  DEPENDS "${UI_DIR}/package-lock.json" "${CMAKE_CURRENT_SOURCE_DIR}/scripts/make_builtin_fonts.py"
  COMMENT "Building the built-in fonts"
  VERBATIM)

# Setup keeps its own Node.js in .tools/node where the system's is too old for
# the interface's tool chain (scripts/node_env.sh); the build runs npm with it.
set(UI_NODE_PATH "${CMAKE_CURRENT_SOURCE_DIR}/.tools/node/bin:$ENV{PATH}")
set(UI_STAMP "${CMAKE_CURRENT_BINARY_DIR}/ui-dist.stamp")
add_custom_command(
  OUTPUT "${UI_STAMP}"
  COMMAND "${CMAKE_COMMAND}" -E env "PATH=${UI_NODE_PATH}" npm run --silent build -- --logLevel warn
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${FONTS_DIR}" "${UI_DIR}/dist/fonts"
  COMMAND "${CMAKE_COMMAND}" -E touch "${UI_STAMP}"
  WORKING_DIRECTORY "${UI_DIR}"
  DEPENDS ${UI_INPUTS} "${FONTS_STAMP}"
  COMMENT "Building the web interface"
  VERBATIM)

add_executable(brolvek_embedgen scripts/embedgen.cpp src/platform/shell/mime.cpp)
target_include_directories(brolvek_embedgen PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
pkg_check_modules(BROTLIENC_ONLY REQUIRED IMPORTED_TARGET libbrotlienc)
target_link_libraries(brolvek_embedgen PRIVATE PkgConfig::BROTLIENC_ONLY OpenSSL::Crypto)

set(UI_TABLE "${CMAKE_CURRENT_BINARY_DIR}/generated/ui_files.cpp")
add_custom_command(
  OUTPUT "${UI_TABLE}"
  COMMAND brolvek_embedgen "${UI_DIR}/dist" "${UI_TABLE}"
  DEPENDS "${UI_STAMP}" brolvek_embedgen
  COMMENT "Embedding the web interface"
  VERBATIM)

add_library(brolvek_ui_files STATIC "${UI_TABLE}")
target_include_directories(brolvek_ui_files PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
