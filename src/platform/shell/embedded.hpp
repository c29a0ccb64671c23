#pragma once
// The built web interface, compressed with brotli at build time and linked
// into the executable as a read-only table.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::shell::embedded {

struct EmbeddedFile {
  std::string_view path;  // absolute, e.g. "/index.html"
  std::string_view mime;  // decided at build time from the uncompressed bytes
  std::span<const std::uint8_t> brotli;
  std::size_t size;  // uncompressed size
  std::string_view etag;  // a quoted validator taken from the uncompressed bytes
};

// Every file, sorted by path.
std::span<const EmbeddedFile> all();

// "'sha256-<base64>'" of every script file, for a content security policy.
std::span<const std::string_view> script_hashes();

// Exact lookup of an absolute path ("/assets/x.js"); allocation-free.
const EmbeddedFile* find(std::string_view path);

// Decodes "%XX" sequences; a malformed sequence is kept as it stands.
std::string percent_decode(std::string_view text);

// Resolves a request path the way the window's protocol does: one trailing
// "/" dropped, percent-decoded, "" means the entry document, then the path,
// path + ".html", path + "/index.html", and finally the entry document.
const EmbeddedFile* resolve(std::string_view request_path);

// The uncompressed bytes; nothing when the stored stream is corrupt.
std::optional<std::string> decompress(const EmbeddedFile& file);

}  // namespace platform::shell::embedded
