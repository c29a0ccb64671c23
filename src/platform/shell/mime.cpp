/*
 * Decides a content type from a file's leading bytes, its name, or both. The sniffer checks
 * container formats first, because their signature alone does not settle the type, and then walks
 * a table of plain signatures. for_file joins the two ways: the bytes win where they are
 * recognised, and the extension is the fallback.
 */
#include "platform/shell/mime.hpp"

#include <algorithm>
#include <array>

namespace platform::shell::mime {
namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic, std::size_t offset = 0) {
  // The length check comes first, so short or empty input simply fails to match and nothing is
  // read past its end.
  if (bytes.size() < offset + magic.size()) return false;
  return std::equal(magic.begin(), magic.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

std::string_view extension_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  // Only the last path component counts: "/v1.2/readme" has no extension, and "/.svg" has the
  // extension "svg".
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot + 1);
}

// A signature containing zero bytes needs a string_view with an explicit length, since one built
// from a bare literal ends at the first zero.
struct Magic {
  std::size_t offset;
  std::string_view bytes;
  std::string_view type;
};

// Ordered: the first match wins.
constexpr std::array kMagic{
    Magic{0, "\x89PNG\r\n\x1a\n", "image/png"},
    Magic{0, "\xff\xd8\xff", "image/jpeg"},
    Magic{0, "GIF87a", "image/gif"},
    Magic{0, "GIF89a", "image/gif"},
    Magic{0, "wOF2", "application/font-woff"},
    Magic{0, "wOFF", "application/font-woff"},
    Magic{0, "%PDF", "application/pdf"},
    Magic{0, "PK\x03\x04", "application/zip"},
    Magic{0, "\x1a\x45\xdf\xa3", "video/webm"},
    Magic{0, "OggS", "audio/ogg"},
    Magic{0, "fLaC", "audio/x-flac"},
    Magic{0, "ID3", "audio/mpeg"},
    Magic{0, std::string_view("\x00\x01\x00\x00\x00", 5), "application/font-sfnt"},
    Magic{0, "OTTO", "application/font-sfnt"},
};

}  // namespace

std::string_view sniff(std::span<const std::uint8_t> bytes) {
  // "RIFF" is followed by a four-byte length, and the kind of content stands at bytes 8 to 11,
  // hence the minimum of 12. An unknown kind falls through and ends up unmatched.
  if (starts_with(bytes, "RIFF") && bytes.size() >= 12) {
    if (starts_with(bytes, "WEBP", 8)) return "image/webp";
    if (starts_with(bytes, "WAVE", 8)) return "audio/x-wav";
    if (starts_with(bytes, "AVI ", 8)) return "video/x-msvideo";
  }
  // The box length fills the first four bytes, so the tag sits at offset 4 and the brand at 8. A
  // brand not named here counts as MP4.
  if (starts_with(bytes, "ftyp", 4)) {
    if (starts_with(bytes, "qt  ", 8)) return "video/quicktime";
    if (starts_with(bytes, "M4A ", 8)) return "audio/m4a";
    if (starts_with(bytes, "heic", 8) || starts_with(bytes, "mif1", 8)) return "image/heif";
    return "video/mp4";
  }
  for (const auto& m : kMagic) {
    if (starts_with(bytes, m.bytes, m.offset)) return m.type;
  }
  return {};
}

std::string_view from_extension(std::string_view path) {
  const auto ext = extension_of(path);
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
  if (ext == "html") return "text/html";
  if (ext == "json") return "application/json";
  if (ext == "jsonld") return "application/ld+json";
  if (ext == "csv") return "text/csv";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "mp4") return "video/mp4";
  if (ext == "rtf") return "application/rtf";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "txt") return "text/plain";
  if (ext.empty() || ext == "bin") return "application/octet-stream";
  // An unlisted extension is served as HTML, unlike a missing one, which gives a binary type:
  // "page.xyz" against "page".
  return "text/html";
}

std::string_view for_file(std::string_view path, std::span<const std::uint8_t> bytes) {
  // The sniffer knows no SVG signature, so the name settles it before the bytes are looked at.
  if (extension_of(path) == "svg") return from_extension(path);
  const auto sniffed = sniff(bytes);
  if (sniffed.empty() || sniffed == "text/plain") return from_extension(path);
  return sniffed;
}

}  // namespace platform::shell::mime
