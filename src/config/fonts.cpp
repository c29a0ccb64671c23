/*
 * Turns two font folders into a sorted list of families, reading the disk again on each call. A
 * folder scan walks the listing, parses each font file into a name, weight and axis range, and
 * merges it into a map keyed by family. The built-in and user folders share that map, so faces
 * from both can end up in one family. Only after both scans are faces sorted and a representative
 * path picked; family lookup runs on that finished list.
 */
#include "config/fonts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "error/text.hpp"
#include "platform/font_table.hpp"

namespace config::fonts {

namespace {

// Unicode, or Windows with the symbol or BMP encoding.
bool usable(const platform::font_table::NameRecord& r) {
  return r.platform_id == 0 || (r.platform_id == 3 && (r.encoding_id == 0 || r.encoding_id == 1));
}

// A matching record whose bytes fail to convert is passed over, so a later record with the same id
// can still supply the name.
std::optional<std::string> first_name(const platform::font_table::FontTables& tables, std::uint16_t name_id) {
  for (const auto& record : tables.names) {
    if (record.name_id != name_id || !usable(record)) continue;
    if (auto text = platform::font_table::utf16be_to_utf8(record.bytes)) return text;
  }
  return std::nullopt;
}

// The clamp comes before the cast because converting an out-of-range double to an integer is
// undefined; NaN passes through clamp unchanged, hence its own test. 399.5 gives 400, -3 gives 0.
std::uint16_t axis_value(float value) {
  const double rounded = std::round(static_cast<double>(value));  // halves away from zero
  return static_cast<std::uint16_t>(std::clamp(std::isnan(rounded) ? 0.0 : rounded, 0.0, 65535.0));
}

std::optional<WeightRange> weight_axis(const platform::font_table::FontTables& tables) {
  for (const auto& axis : tables.axes)
    if (axis.tag == "wght") return WeightRange{axis_value(axis.min), axis_value(axis.max)};
  return std::nullopt;
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Grows to the smallest range holding both, gaps included: 300-500 with 600-800 becomes 300-800. A
// face without an axis leaves the range as it was.
void widen(std::optional<WeightRange>& range, const std::optional<WeightRange>& with) {
  if (!with) return;
  if (!range) range = with;
  else range = WeightRange{std::min(range->first, with->first), std::max(range->second, with->second)};
}


}  // namespace

std::optional<DirListing> open_listing(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  return DirListing{std::move(it), false};
}

std::optional<fs::path> read_dir_files(DirListing& listing) {
  if (listing.ended) return std::nullopt;
  if (listing.it == fs::directory_iterator()) {
    listing.ended = true;
    return std::nullopt;
  }
  // Copied before the increment, which invalidates the entry the iterator refers to.
  fs::path path = listing.it->path();
  std::error_code ec;
  listing.it.increment(ec);
  // A listing that cannot go on ends after the entry already read.
  if (ec) listing.it = fs::directory_iterator();
  return path;
}

bool has_font_extension(const fs::path& path) {
  const auto extension = error::text::ascii_lower(path.extension().string());
  return extension == ".ttf" || extension == ".otf" || extension == ".ttc";
}

// The extension is tested first, so other files cost no file system query; a failed query counts
// as not a font.
bool is_font_file(const fs::path& path) {
  std::error_code ec;
  return has_font_extension(path) && fs::is_regular_file(path, ec);
}

std::optional<FontInfo> parse_font_file(const fs::path& path) {
  const auto bytes = read_whole(path);
  if (!bytes) return std::nullopt;
  const auto tables = platform::font_table::read(*bytes);
  if (!tables || tables->names.empty()) return std::nullopt;
  auto family = first_name(*tables, 16);
  if (!family) family = first_name(*tables, 1);
  if (!family) return std::nullopt;
  return FontInfo{std::move(*family), first_name(*tables, 4), weight_axis(*tables), tables->weight_class.value_or(400)};
}

void scan_folder(FamilyMap& families, const fs::path& folder, bool is_builtin) {
  auto listing = open_listing(folder);
  if (!listing) return;
  while (auto path = read_dir_files(*listing)) {
    if (!is_font_file(*path)) continue;
    auto info = parse_font_file(*path);
    if (!info) continue;
    // An existing family is kept as it is. Keys compare by exact bytes, so names differing only in
    // case stay separate families here. The path stays empty until scan_font_dirs picks it.
    auto [it, added] = families.try_emplace(info->family, Font{info->family, {}, is_builtin, {}, std::nullopt});
    Font& font = it->second;
    font.faces.push_back({*path, info->weight, info->full_name, info->wght_range});
    widen(font.wght_range, info->wght_range);
    // Once set, the flag stays: a user face added to a built-in family does not clear it.
    font.is_builtin = font.is_builtin || is_builtin;
  }
}

std::vector<Font> scan_font_dirs(const fs::path& builtin_dir, const fs::path& user_dir) {
  FamilyMap families;
  scan_folder(families, builtin_dir, true);
  scan_folder(families, user_dir, false);
  std::vector<Font> out;
  for (auto& [family, font] : families) {
    std::sort(font.faces.begin(), font.faces.end(), [](const FontFace& a, const FontFace& b) {
      return a.weight != b.weight ? a.weight < b.weight : a.path < b.path;
    });
    // The first face nearest to 400 in that order: of 300 and 500, the 300.
    const auto nearest = std::min_element(font.faces.begin(), font.faces.end(), [](const FontFace& a, const FontFace& b) {
      // The 16-bit weights promote to int, so 300 - 400 is -100 rather than a wrapped value.
      return std::abs(a.weight - 400) < std::abs(b.weight - 400);
    });
    if (nearest != font.faces.end()) font.path = nearest->path;
    out.push_back(std::move(font));
  }
  return out;
}

// When several families differ only in case, byte order decides: "ARIAL" is found before "Arial".
std::optional<Font> find_family(std::string_view family, const fs::path& builtin_dir, const fs::path& user_dir) {
  const auto wanted = error::text::ascii_lower(family);
  for (auto& font : scan_font_dirs(builtin_dir, user_dir))
    if (error::text::ascii_lower(font.family) == wanted) return std::move(font);
  return std::nullopt;
}

}  // namespace config::fonts
