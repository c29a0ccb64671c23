#pragma once
// The font commands: listing the font store (config/fonts.hpp), saving a
// user's font into it and deleting one, and writing the built-in fonts into
// the assets tree at start-up.
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/fonts.hpp"
#include "error/error.hpp"
#include "app/dispatcher.hpp"

namespace commands::font {

namespace fs = std::filesystem;
using config::fonts::Font;

nlohmann::ordered_json to_json(const Font& font);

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
