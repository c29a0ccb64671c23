# Every third-party library comes from a Debian package; headers are SYSTEM includes.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenCV REQUIRED COMPONENTS core imgproc dnn objdetect)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(MAGIC REQUIRED IMPORTED_TARGET libmagic)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(HARFBUZZ REQUIRED IMPORTED_TARGET harfbuzz)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(POCKETSPHINX REQUIRED IMPORTED_TARGET pocketsphinx)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
pkg_check_modules(NOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)

add_library(brolvek_deps INTERFACE)
target_include_directories(brolvek_deps SYSTEM INTERFACE ${OpenCV_INCLUDE_DIRS})
target_link_libraries(brolvek_deps INTERFACE
  Threads::Threads nlohmann_json::nlohmann_json fmt::fmt CURL::libcurl
  OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB ${OpenCV_LIBS}
  PkgConfig::SQLITE3 PkgConfig::HTTPLIB PkgConfig::SODIUM PkgConfig::LIBZIP
  PkgConfig::BROTLI PkgConfig::MAGIC PkgConfig::FREETYPE PkgConfig::HARFBUZZ PkgConfig::ICU PkgConfig::UUID
  PkgConfig::POCKETSPHINX PkgConfig::WEBKIT PkgConfig::NOTIFY PkgConfig::SECRET)
include(${CMAKE_CURRENT_LIST_DIR}/catalogues.cmake)
