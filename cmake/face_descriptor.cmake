# The built-in face descriptor: face-api's face-recognition network (MIT),
# converted to ONNX, and its licence, carried inside the executable.
# scripts/setup.sh fetches and converts them.
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(BROLVEK_FACEAPI_DEFAULT "$ENV{XDG_CACHE_HOME}/brolvek/face-api-1.7.15")
else()
  set(BROLVEK_FACEAPI_DEFAULT "$ENV{HOME}/.cache/brolvek/face-api-1.7.15")
endif()
set(BROLVEK_FACEAPI_DIR "${BROLVEK_FACEAPI_DEFAULT}" CACHE PATH "Folder holding the converted face-api network")
set(BROLVEK_FACEAPI_FILES "${BROLVEK_FACEAPI_DIR}/face_recognition.onnx" "${BROLVEK_FACEAPI_DIR}/package/LICENSE")
foreach(file ${BROLVEK_FACEAPI_FILES})
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file} is missing: run scripts/setup.sh")
  endif()
endforeach()
set_property(SOURCE "${CMAKE_CURRENT_SOURCE_DIR}/src/pipeline/faces/builtin_files.cpp" APPEND PROPERTY
  COMPILE_DEFINITIONS "BROLVEK_FACEAPI_DIR=\"${BROLVEK_FACEAPI_DIR}\"")
set_property(SOURCE "${CMAKE_CURRENT_SOURCE_DIR}/src/pipeline/faces/builtin_files.cpp" APPEND PROPERTY
  OBJECT_DEPENDS ${BROLVEK_FACEAPI_FILES})
