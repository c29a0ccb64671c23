/*
 * Finds built interface files in a constant table linked into the program and unpacks them on
 * demand. A request path enters through resolve, which decodes it and tries several names with
 * find, a binary search that relies on the table being sorted by path. Returned pointers refer to
 * the table itself, so callers must not free them; decompress makes a fresh copy of the content.
 */
#include "platform/shell/embedded.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace platform::shell::embedded {

// Defined in the generated table.
namespace generated {
extern const EmbeddedFile kFiles[];
extern const std::size_t kFileCount;
extern const std::string_view kScriptHashes[];
extern const std::size_t kScriptHashCount;
}  // namespace generated

std::span<const EmbeddedFile> all() { return {generated::kFiles, generated::kFileCount}; }

std::span<const std::string_view> script_hashes() {
  return {generated::kScriptHashes, generated::kScriptHashCount};
}

const EmbeddedFile* find(std::string_view path) {
  const auto files = all();
  const auto it = std::lower_bound(files.begin(), files.end(), path,
                                   [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  // lower_bound yields the first entry not less than the path, which may be a different file, so
  // equality is checked as well.
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" becomes "A", while a final "%4" or a "%zz" is
    // copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

const EmbeddedFile* resolve(std::string_view request_path) {
  // Dropped before decoding, so a trailing "%2F" stays part of the name.
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const std::string absolute = "/" + path;
  for (const std::string& candidate : {absolute, absolute + ".html", absolute + "/index.html"}) {
    if (const auto* file = find(candidate)) return file;
  }
  return find("/index.html");
}

std::optional<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  std::size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &decoded,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  // The buffer has exactly the recorded size: a longer stream fails to decode, a shorter one is
  // caught by the count.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) return std::nullopt;
  return out;
}

}  // namespace platform::shell::embedded
