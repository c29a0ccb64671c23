// Where this checkout and its build folder are (defined in the build folder's
// generated build_paths.cpp; given to each test and benchmark source by the
// build, see cmake/build_paths.cmake).
#pragma once

extern const char* const brolvek_source_dir;
extern const char* const brolvek_binary_dir;
extern const char* const brolvek_full_disk_preload;
extern const char* const brolvek_faceapi_dir;

#define BROLVEK_SOURCE_DIR brolvek_source_dir
#define BROLVEK_BINARY_DIR brolvek_binary_dir
#define BROLVEK_FULL_DISK_PRELOAD brolvek_full_disk_preload
// The unpacked face-api package and its converted network (scripts/setup.sh).
#define BROLVEK_FACEAPI_DIR brolvek_faceapi_dir
#define BROLVEK_SCRIPTS_DIR (std::string(brolvek_source_dir) + "/scripts")
