#pragma once
// The font store of captions and text overlays: the built-in fonts (the assets
// tree's folder "fonts", written there at start-up from the copies embedded in
// the executable) and the user's fonts (copies in the data directory's folder
// "fonts"). The two folders are the whole store: every listing and lookup
// reads them afresh. Only their direct entries count; of a collection (.ttc)
// only the first font is read. The font commands and the caption renderer
// both look fonts up here.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace config::fonts {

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

}  // namespace config::fonts
