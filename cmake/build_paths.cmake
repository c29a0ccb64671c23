# Where this checkout and its build folder are, for the tests and benchmarks.
# The paths live in one source generated into the build folder, not on the
# compiler's command line, so that the test and benchmark sources compile
# alike in every checkout and a new clone takes them from ccache.
# A target gets them with brolvek_use_build_paths(target): the macros
# BROLVEK_SOURCE_DIR, BROLVEK_BINARY_DIR, BROLVEK_FULL_DISK_PRELOAD and
# BROLVEK_SCRIPTS_DIR and BROLVEK_FACEAPI_DIR (see tests/support/build_paths.hpp).
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/generated/build_paths.cpp" CONTENT
"extern const char* const brolvek_source_dir = \"${PROJECT_SOURCE_DIR}\";
extern const char* const brolvek_binary_dir = \"${PROJECT_BINARY_DIR}\";
extern const char* const brolvek_full_disk_preload = \"$<$<TARGET_EXISTS:brolvek_full_disk>:$<TARGET_FILE:brolvek_full_disk>>\";
extern const char* const brolvek_faceapi_dir = \"${BROLVEK_FACEAPI_DIR}\";
")
add_library(brolvek_build_paths STATIC "${CMAKE_BINARY_DIR}/generated/build_paths.cpp")

function(brolvek_use_build_paths target)
  target_compile_options(${target} PRIVATE -include "${PROJECT_SOURCE_DIR}/tests/support/build_paths.hpp")
  target_link_libraries(${target} PRIVATE brolvek_build_paths)
endfunction()
