# Embeds the interface-language message catalogues (src/i18n/locales/<code>.json)
# into the executable as raw string literals, regenerated when a catalogue changes.
set(CATALOGUE_DIR "${PROJECT_SOURCE_DIR}/src/i18n/locales")
set(CATALOGUE_SCRIPT "${PROJECT_SOURCE_DIR}/cmake/embed_catalogues.cmake")
set(CATALOGUE_TABLE "${CMAKE_BINARY_DIR}/generated/i18n_catalogues.cpp")
file(GLOB CATALOGUE_INPUTS CONFIGURE_DEPENDS "${CATALOGUE_DIR}/*.json")

add_custom_command(
  OUTPUT "${CATALOGUE_TABLE}"
  COMMAND "${CMAKE_COMMAND}" "-DINPUT_DIR=${CATALOGUE_DIR}" "-DOUTPUT=${CATALOGUE_TABLE}" -P "${CATALOGUE_SCRIPT}"
  DEPENDS ${CATALOGUE_INPUTS} "${CATALOGUE_SCRIPT}"
  COMMENT "Embedding the message catalogues"
  VERBATIM)

add_library(brolvek_catalogues STATIC "${CATALOGUE_TABLE}")
target_link_libraries(brolvek_deps INTERFACE brolvek_catalogues)
