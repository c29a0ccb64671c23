# Speech recognition: whisper.cpp with ggml's CPU back end, built from the
# source scripts/setup.sh fetched, static, into the executable. The built-in
# English model and the voice-activity model lie beside that source; their
# folder is compiled into the code that finds them (src/pipeline/transcribe/models.cpp).
#
# ggml is built for x86-64 with AVX2, FMA and F16C (every x86-64 CPU since
# 2013-2015) and not for the building machine's own CPU, so one executable
# runs everywhere such a CPU is; on an older CPU the recogniser checks the
# processor's features before it touches ggml and falls back to pocketsphinx.
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(BROLVEK_SPEECH_DEFAULT "$ENV{XDG_CACHE_HOME}/brolvek/speech-1.9.1")
else()
  set(BROLVEK_SPEECH_DEFAULT "$ENV{HOME}/.cache/brolvek/speech-1.9.1")
endif()
set(BROLVEK_SPEECH_DIR "${BROLVEK_SPEECH_DEFAULT}" CACHE PATH "Folder holding whisper.cpp's source and the speech models")
# Setup makes one patched tree per set of patches, named by their checksum, so
# checkouts carrying other patches do not change each other's library.
file(STRINGS "${CMAKE_CURRENT_SOURCE_DIR}/scripts/whisper_patches.txt" brolvek_whisper_patches)
set(brolvek_whisper_patch_text "")
foreach(patch_file IN LISTS brolvek_whisper_patches)
  if(NOT patch_file STREQUAL "")
    file(READ "${CMAKE_CURRENT_SOURCE_DIR}/scripts/${patch_file}" brolvek_one_patch)
    string(APPEND brolvek_whisper_patch_text "${brolvek_one_patch}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/scripts/${patch_file}")
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/scripts/whisper_patches.txt")
string(SHA256 brolvek_whisper_tree_id "${brolvek_whisper_patch_text}")
string(SUBSTRING "${brolvek_whisper_tree_id}" 0 16 brolvek_whisper_tree_id)
set(BROLVEK_WHISPER_TREE "whisper-${brolvek_whisper_tree_id}")
foreach(file ${BROLVEK_WHISPER_TREE}/.complete ggml-tiny.en.bin ggml-tiny.en-q8_0.bin ggml-silero-vad.bin LICENSES.txt)
  if(NOT EXISTS "${BROLVEK_SPEECH_DIR}/${file}")
    message(FATAL_ERROR "${BROLVEK_SPEECH_DIR}/${file} is missing: run scripts/setup.sh")
  endif()
endforeach()

set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(WHISPER_CURL OFF CACHE BOOL "" FORCE)
set(WHISPER_SDL2 OFF CACHE BOOL "" FORCE)
set(WHISPER_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
set(GGML_CPU_ALL_VARIANTS OFF CACHE BOOL "" FORCE)
set(GGML_BACKEND_DL OFF CACHE BOOL "" FORCE)
set(GGML_AVX ON CACHE BOOL "" FORCE)
set(GGML_AVX2 ON CACHE BOOL "" FORCE)
set(GGML_FMA ON CACHE BOOL "" FORCE)
set(GGML_F16C ON CACHE BOOL "" FORCE)
set(GGML_BMI2 OFF CACHE BOOL "" FORCE)
set(GGML_AVX512 OFF CACHE BOOL "" FORCE)
# The encoder multiplies whole windows of 1500 frames: ggml's tiled matrix
# kernels do that in blocks that stay in the cache, where its default is a
# dot product a row at a time.
set(GGML_LLAMAFILE ON CACHE BOOL "" FORCE)
# Each recognition worker computes on its own few threads: ggml's own thread
# pool, not an OpenMP team per worker.
set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)

# The project's own warnings are not asked of the library.
get_directory_property(brolvek_saved_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
# The library asks git for its commit, but its source is a copy outside any
# repository: every configure printed git's "not a git repository" twice. Its
# build info keeps "unknown", asked of a command that answers nothing, quietly.
set(CMAKE_DISABLE_FIND_PACKAGE_Git TRUE)
set(GIT_EXECUTABLE "${CMAKE_COMMAND};-E;false")
add_subdirectory("${BROLVEK_SPEECH_DIR}/${BROLVEK_WHISPER_TREE}" "${CMAKE_BINARY_DIR}/whisper.cpp" EXCLUDE_FROM_ALL SYSTEM)
unset(GIT_EXECUTABLE)
unset(CMAKE_DISABLE_FIND_PACKAGE_Git)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${brolvek_saved_options}")

set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/src/pipeline/transcribe/models.cpp" PROPERTIES
  COMPILE_DEFINITIONS "BROLVEK_SPEECH_DIR=\"${BROLVEK_SPEECH_DIR}\"")

# Only the few sources that call whisper.cpp see its headers: the rest of the
# system compiles with the flags it had, so ccache keeps serving it.
set(BROLVEK_WHISPER_CALLERS
  "${CMAKE_CURRENT_SOURCE_DIR}/src/pipeline/transcribe/recogniser.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/src/pipeline/transcribe/vad.cpp")
set(BROLVEK_WHISPER_CALLERS_REGEX "/src/pipeline/transcribe/(recogniser|vad)\\.cpp$")
add_library(brolvek_whisper_callers OBJECT ${BROLVEK_WHISPER_CALLERS})
target_include_directories(brolvek_whisper_callers PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
target_compile_definitions(brolvek_whisper_callers PRIVATE BROLVEK_VERSION="${BROLVEK_VERSION}")
target_link_libraries(brolvek_whisper_callers PRIVATE brolvek_deps whisper)
