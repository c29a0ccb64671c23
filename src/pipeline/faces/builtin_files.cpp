/*
 * Builds five model and licence files into the program's read-only data and writes them out to a
 * folder on request. The assembler copies each file in between two symbols, files() turns each
 * pair of symbols into a named span of bytes, and install() goes through those spans to fill the
 * folder. A further file needs an embed line, a pair of declarations and an entry in files().
 */
#include "pipeline/faces/builtin_files.hpp"

#include <array>
#include <system_error>

#include "config/artifacts.hpp"
#include "error/try.hpp"

#ifndef BROLVEK_BLAZEFACE_DIR
#error "BROLVEK_BLAZEFACE_DIR names the folder of the BlazeFace models (cmake/blazeface.cmake)"
#endif
#ifndef BROLVEK_FACEAPI_DIR
#error "BROLVEK_FACEAPI_DIR names the folder of the converted face-api network (cmake/face_descriptor.cmake)"
#endif

// The files go into the read-only data as they are, between a start and an
// end symbol each.
#define BROLVEK_EMBED_FILE(symbol, dir, file)                                                \
  asm(".section .rodata\n.balign 16\n.hidden " #symbol "\n.hidden " #symbol "_end\n" #symbol \
      ":\n.incbin \"" dir "/" file "\"\n" #symbol "_end:\n.byte 0\n.previous\n")

BROLVEK_EMBED_FILE(brolvek_blazeface_front, BROLVEK_BLAZEFACE_DIR, "face_detection_front_128x128_barracuda.onnx");
BROLVEK_EMBED_FILE(brolvek_blazeface_back, BROLVEK_BLAZEFACE_DIR, "face_detection_back_256x256_barracuda.onnx");
BROLVEK_EMBED_FILE(brolvek_blazeface_licence, BROLVEK_BLAZEFACE_DIR, "LICENSE");
BROLVEK_EMBED_FILE(brolvek_faceapi_recognition, BROLVEK_FACEAPI_DIR, "face_recognition.onnx");
BROLVEK_EMBED_FILE(brolvek_faceapi_licence, BROLVEK_FACEAPI_DIR, "package/LICENSE");

extern "C" {
// C linkage keeps these names unmangled, so they match the assembler's labels. They must be
// arrays: declared as pointers, the file's first bytes would be read as an address.
extern const std::uint8_t brolvek_blazeface_front[], brolvek_blazeface_front_end[];
extern const std::uint8_t brolvek_blazeface_back[], brolvek_blazeface_back_end[];
extern const std::uint8_t brolvek_blazeface_licence[], brolvek_blazeface_licence_end[];
extern const std::uint8_t brolvek_faceapi_recognition[], brolvek_faceapi_recognition_end[];
extern const std::uint8_t brolvek_faceapi_licence[], brolvek_faceapi_licence_end[];
}

namespace pipeline::faces::builtin {

namespace {

// The end symbol stands before the closing zero byte, so the length is exactly the file's: 5 bytes
// give 5, not 6.
std::span<const std::uint8_t> between(const std::uint8_t* begin, const std::uint8_t* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

std::span<const File> files() {
  // Static, because the returned span points into this array after the call ends.
  static const std::array<File, 5> all = {
      File{kFrontFile, between(brolvek_blazeface_front, brolvek_blazeface_front_end)},
      File{kBackFile, between(brolvek_blazeface_back, brolvek_blazeface_back_end)},
      File{kLicenceFile, between(brolvek_blazeface_licence, brolvek_blazeface_licence_end)},
      File{kRecognitionFile, between(brolvek_faceapi_recognition, brolvek_faceapi_recognition_end)},
      File{kRecognitionLicenceFile, between(brolvek_faceapi_licence, brolvek_faceapi_licence_end)},
  };
  return all;
}

// Returns how many files it wrote, 0 when all were in place. The first failed write ends it, and
// files written before that stay.
error::Result<std::size_t> install(const std::filesystem::path& dir) {
  std::size_t written = 0;
  for (const auto& file : files()) {
    const auto target = dir / file.name;
    std::error_code ec;
    // Only the length is compared, not the content. A missing target sets `ec` instead of
    // throwing, and so is written.
    if (std::filesystem::file_size(target, ec) == file.bytes.size() && !ec) continue;
    const std::string_view bytes(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
    BROLVEK_TRY_VOID(config::artifacts::write_bytes(target, bytes));
    ++written;
  }
  return written;
}

}  // namespace pipeline::faces::builtin
