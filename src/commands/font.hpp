#pragma once
// Fonts for captions and text overlays: the built-in fonts (the assets tree's
// folder "fonts", written there at start-up from the copies embedded in the
// executable) and the user's fonts (copies in the data directory's folder
// "fonts"). The two folders are the whole store: every listing and lookup
// reads them afresh. Only their direct entries count; of a collection (.ttc)
// only the first font is read.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "lib/dispatcher.hpp"

namespace commands::font {

namespace fs = std::filesystem;
using WeightRange = std::pair<std::uint16_t, std::uint16_t>;

struct FontInfo {
  std::string family;
  std::optional<std::string> full_name;
  std::optional<WeightRange> wght_range;
  std::uint16_t weight = 400;
};

struct FontFace {
  fs::path path;
  std::uint16_t weight = 400;
  std::optional<std::string> full_name;   // for the renderer's lookup; not in JSON
  std::optional<WeightRange> wght_range;  // for the renderer's lookup; not in JSON
};

struct Font {
  std::string family;
  fs::path path;  // the face whose weight is nearest to 400
  bool is_builtin = false;
  std::vector<FontFace> faces;  // by weight, then path
  std::optional<WeightRange> wght_range;
};

nlohmann::ordered_json to_json(const Font& font);

// A folder listing that yields the entries it can read and passes over the rest.
struct DirListing {
  fs::directory_iterator it;
  bool ended = false;
};
std::optional<DirListing> open_listing(const fs::path& folder);
// The next readable entry, or none at the end (and for ever after).
std::optional<fs::path> read_dir_files(DirListing& listing);

// ttf, otf or ttc in any letter case.
bool has_font_extension(const fs::path& path);
// A regular file (links followed) with a font extension.
bool is_font_file(const fs::path& path);

// Family (typographic family first, then family; Unicode and Windows records
// only, the first usable one in table order), full name, variable weight range
// and weight class (400 without OS/2). None for an unreadable file or a font
// without a usable family name.
std::optional<FontInfo> parse_font_file(const fs::path& path);

using FamilyMap = std::map<std::string, Font>;
void scan_folder(FamilyMap& families, const fs::path& folder, bool is_builtin);
// Both folders into one list of families, in byte order of their names.
std::vector<Font> scan_font_dirs(const fs::path& builtin_dir, const fs::path& user_dir);
// The first family whose name equals `family` without regard to ASCII case.
std::optional<Font> find_family(std::string_view family, const fs::path& builtin_dir, const fs::path& user_dir);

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

void register_commands(lib::Registry& registry);

}  // namespace commands::font
