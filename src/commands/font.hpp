#pragma once
// The font commands: listing the font store (config/fonts.hpp), saving a
// user's font into it and deleting one, and writing the built-in fonts into
// the assets tree at start-up.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/fonts.hpp"
#include "error/error.hpp"
#include "json/record.hpp"
#include "app/dispatcher.hpp"

namespace commands::font {

namespace fs = std::filesystem;
using config::fonts::Font;

// A font as the interface lists it, its paths as text.
struct FontFaceEntry {
  std::string path;
  std::uint16_t weight = 400;
};
constexpr auto describe_json(const FontFaceEntry*) {
  using namespace json::record;
  return record<FontFaceEntry>("FontFaceEntry", field("path", &FontFaceEntry::path), field("weight", &FontFaceEntry::weight));
}
struct FontEntry {
  std::string family;
  std::string path;
  bool is_builtin = false;
  std::vector<FontFaceEntry> faces;
  std::optional<std::array<std::uint16_t, 2>> wght_range;  // [lightest, heaviest] of a variable font
};
constexpr auto describe_json(const FontEntry*) {
  using namespace json::record;
  using F = FontEntry;
  return record<F>("FontEntry", field("family", &F::family), field("path", &F::path), field("is_builtin", &F::is_builtin),
                   field("faces", &F::faces), field("wght_range", &F::wght_range));
}
FontEntry font_entry(const Font& font);

// data_dir / "fonts", created when missing.
error::Result<fs::path> user_fonts_dir(const fs::path& data_dir);

// NotFound "File not found: <path>", InvalidInput "error.font.unsupported" or
// "error.font.unreadable", Io; the Font of the stored copy.
error::Result<Font> save_font(const fs::path& data_dir, std::string_view path);
// Removes the user's files of exactly that family; built-in fonts stay.
error::Result<void> delete_font(const fs::path& data_dir, std::string_view family);

// Writes the built-in fonts embedded in the executable into `fonts_dir` where
// a file is missing or differs in size. Answers how many it wrote.
error::Result<std::size_t> install_builtin_fonts(const fs::path& fonts_dir);

void register_commands(app::Registry& registry);

}  // namespace commands::font
