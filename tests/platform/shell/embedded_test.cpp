/*
 * Holds the table of built-in interface files against the ui/dist directory on disk, then checks
 * how request paths, percent escapes and MIME types are worked out. The first test needs a built
 * ui/dist at run time. The tests share no changing state, only two read-only helpers, so their
 * order does not matter.
 */
#include "platform/shell/embedded.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/shell/mime.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using platform::shell::embedded::resolve;

namespace {
using test_support::read_file;

const fs::path kDist = fs::path(BROLVEK_SOURCE_DIR) / "ui" / "dist";

// Borrows the text's memory without copying, so the string behind it must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Finds a file by both ends of its name, leaving the middle open. Returns the first match in table
// order, or nullptr, which callers must check before use.
const platform::shell::embedded::EmbeddedFile* first_with_suffix(std::string_view prefix, std::string_view suffix) {
  for (const auto& f : platform::shell::embedded::all()) {
    if (f.path.starts_with(prefix) && f.path.ends_with(suffix)) return &f;
  }
  return nullptr;
}

}  // namespace

TEST(EmbeddedFiles, EveryDistFileIsEmbeddedByteForByte) {
  ASSERT_TRUE(fs::exists(kDist / "index.html"));
  std::size_t on_disk = 0;
  for (const auto& item : fs::recursive_directory_iterator(kDist)) {
    if (!item.is_regular_file()) continue;
    ++on_disk;
    // The relative path "assets/a.js" becomes "/assets/a.js", the form used as the table's key.
    const std::string path = "/" + fs::relative(item.path(), kDist).generic_string();
    const auto* file = platform::shell::embedded::find(path);
    ASSERT_NE(file, nullptr) << path;
    const auto bytes = platform::shell::embedded::decompress(*file);
    ASSERT_TRUE(bytes.has_value()) << path;
    EXPECT_EQ(*bytes, read_file(item.path())) << path;
    EXPECT_EQ(file->mime, platform::shell::mime::for_file(path, bytes_of(*bytes))) << path;
  }
  // The loop proves that each disk file is in the table; equal counts then rule out entries with
  // no file on disk.
  EXPECT_EQ(on_disk, platform::shell::embedded::all().size());
}

TEST(EmbeddedFiles, TableIsSortedAndScriptsAreHashed) {
  const auto files = platform::shell::embedded::all();
  std::size_t scripts = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) {
      // Strictly less, so a duplicate path fails as well as a misplaced one.
      EXPECT_LT(files[i - 1].path, files[i].path);
    }
    if (files[i].path.ends_with(".js")) ++scripts;
  }
  ASSERT_EQ(platform::shell::embedded::script_hashes().size(), scripts);
  for (const auto hash : platform::shell::embedded::script_hashes()) {
    // 8 characters for the opening quote and "sha256-", 44 for the base64 of a 32-byte digest, 1
    // for the closing quote: 53.
    EXPECT_EQ(hash.size(), 53u) << hash;
    EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("'")) << hash;
  }
}

TEST(EmbeddedFiles, RequestResolution) {
  const auto* index = platform::shell::embedded::find("/index.html");
  ASSERT_NE(index, nullptr);
  const auto* script = first_with_suffix("/assets/index-", ".js");
  ASSERT_NE(script, nullptr);
  const std::string script_path(script->path);

  struct Case {
    std::string request;
    const platform::shell::embedded::EmbeddedFile* expected;
  };
  // Paths that match no entry fall back to the index, even a missing script. The "%2F" row
  // replaces the leading slash with its escape, so it matches only if decoding comes before the
  // lookup.
  const Case cases[] = {
      {"", index},
      {"/", index},
      {"/index.html", index},
      {"/videos/123e4567-e89b", index},  // a client-side route
      {"/settings/", index},
      {script_path, script},
      {script_path + "/", script},  // one trailing slash is dropped
      {"%2F" + script_path.substr(1), script},
      {"/assets/does-not-exist.js", index},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.request), c.expected) << "request '" << c.request << "'";
  }
  EXPECT_EQ(index->mime, "text/html");
  EXPECT_EQ(script->mime, "text/javascript");
}

TEST(EmbeddedFiles, ShippedTypes) {
  const auto* css = first_with_suffix("/assets/index-", ".css");
  const auto* logo = first_with_suffix("/assets/logo-", ".svg");
  const auto* font = first_with_suffix("/assets/geist-", ".woff2");
  ASSERT_TRUE(css && logo && font);
  EXPECT_EQ(css->mime, "text/css");
  EXPECT_EQ(logo->mime, "image/svg+xml");
  EXPECT_EQ(font->mime, "application/font-woff");
}

TEST(PercentDecode, Table) {
  // A "%" without two hex digits after it stays as it is: "%4" is too short, "%zz" is not hex.
  // "%c3%a9" gives two raw bytes, not one character code.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a%20b", "a b"}, {"%41%42", "AB"}, {"%", "%"}, {"%4", "%4"}, {"%zz", "%zz"},
      {"100%", "100%"}, {"%c3%a9", "\xc3\xa9"}, {"plain", "plain"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(platform::shell::embedded::percent_decode(in), out) << in;
}

TEST(Mime, ExtensionAndSniffTable) {
  // The explicit length keeps the leading zero bytes, which would otherwise end the string at
  // once. The literal is split because the "f" of "ftyp" would be read as another hex digit of
  // \x18.
  const std::string mp4("\0\0\0\x18" "ftypisom", 12);
  const std::string webp("RIFF\x10\0\0\0WEBPVP8 ", 16);
  struct Case {
    std::string_view path;
    std::string content;
    std::string_view expected;
  };
  // A known extension wins over the content, as "not really" in /a.mp4 shows, while /v.dat is
  // recognised by its bytes. With empty content, an unknown extension gives text/html but no
  // extension gives a byte stream.
  const Case cases[] = {
      {"/a.js", "export {}", "text/javascript"},
      {"/a.mjs", "x", "text/javascript"},
      {"/a.css", "body{}", "text/css"},
      {"/a.less", "", "text/css"},
      {"/a.sass", "", "text/css"},
      {"/a.styl", "", "text/css"},
      {"/a.html", "<html>", "text/html"},
      {"/a.json", "{}", "application/json"},
      {"/a.jsonld", "{}", "application/ld+json"},
      {"/a.csv", "a,b", "text/csv"},
      {"/a.ico", "", "image/vnd.microsoft.icon"},
      {"/a.mp4", "not really", "video/mp4"},
      {"/a.rtf", "", "application/rtf"},
      {"/a.txt", "hello", "text/plain"},
      {"/a.bin", "", "application/octet-stream"},
      {"/noext", "", "application/octet-stream"},
      {"/a.weird", "", "text/html"},
      {"/x.svg", "\x89PNG\r\n\x1a\n", "image/svg+xml"},  // .svg never sniffed
      {"/v.dat", mp4, "video/mp4"},
      {"/p.webp", webp, "image/webp"},
      {"/f.woff2", "wOF2rest", "application/font-woff"},
      {"/i.png", "\x89PNG\r\n\x1a\nrest", "image/png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::shell::mime::for_file(c.path, bytes_of(c.content)), c.expected) << c.path;
  }
}
