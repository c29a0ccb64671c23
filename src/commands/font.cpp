#include "commands/font.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "commands/args.hpp"
#include "commands/user_files.hpp"
#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "i18n/msg.hpp"
#include "lib/embedded.hpp"
#include "platform/font_table.hpp"

namespace commands::font {

namespace {

// Unicode, or Windows with the symbol or BMP encoding.
bool usable(const platform::font_table::NameRecord& r) {
  return r.platform_id == 0 || (r.platform_id == 3 && (r.encoding_id == 0 || r.encoding_id == 1));
}

std::optional<std::string> first_name(const platform::font_table::FontTables& tables, std::uint16_t name_id) {
  for (const auto& record : tables.names) {
    if (record.name_id != name_id || !usable(record)) continue;
    if (auto text = platform::font_table::utf16be_to_utf8(record.bytes)) return text;
  }
  return std::nullopt;
}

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

void widen(std::optional<WeightRange>& range, const std::optional<WeightRange>& with) {
  if (!with) return;
  if (!range) range = with;
  else range = WeightRange{std::min(range->first, with->first), std::max(range->second, with->second)};
}

nlohmann::ordered_json range_json(const std::optional<WeightRange>& range) {
  if (!range) return nullptr;
  return nlohmann::ordered_json::array({range->first, range->second});
}

std::string ascii_fold(std::string_view text) { return user_files::ascii_lower(text); }

}  // namespace

nlohmann::ordered_json to_json(const Font& font) {
  nlohmann::ordered_json out;
  out["family"] = font.family;
  out["path"] = user_files::path_text(font.path);
  out["is_builtin"] = font.is_builtin;
  auto& faces = out["faces"] = nlohmann::ordered_json::array();
  for (const auto& face : font.faces) {
    nlohmann::ordered_json entry;
    entry["path"] = user_files::path_text(face.path);
    entry["weight"] = face.weight;
    faces.push_back(std::move(entry));
  }
  out["wght_range"] = range_json(font.wght_range);
  return out;
}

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
  fs::path path = listing.it->path();
  std::error_code ec;
  listing.it.increment(ec);
  // A listing that cannot go on ends after the entry already read.
  if (ec) listing.it = fs::directory_iterator();
  return path;
}

bool has_font_extension(const fs::path& path) {
  const auto extension = user_files::extension_of(path);
  if (!extension) return false;
  const auto lower = user_files::ascii_lower(*extension);
  return lower == "ttf" || lower == "otf" || lower == "ttc";
}

bool is_font_file(const fs::path& path) { return has_font_extension(path) && user_files::is_regular_file(path); }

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
    auto [it, added] = families.try_emplace(info->family, Font{info->family, {}, is_builtin, {}, std::nullopt});
    Font& font = it->second;
    font.faces.push_back({*path, info->weight, info->full_name, info->wght_range});
    widen(font.wght_range, info->wght_range);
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
      return std::abs(a.weight - 400) < std::abs(b.weight - 400);
    });
    if (nearest != font.faces.end()) font.path = nearest->path;
    out.push_back(std::move(font));
  }
  return out;
}

std::optional<Font> find_family(std::string_view family, const fs::path& builtin_dir, const fs::path& user_dir) {
  const auto wanted = ascii_fold(family);
  for (auto& font : scan_font_dirs(builtin_dir, user_dir))
    if (ascii_fold(font.family) == wanted) return std::move(font);
  return std::nullopt;
}

error::Result<fs::path> user_fonts_dir(const fs::path& data_dir) { return user_files::folder(data_dir, "fonts"); }

error::Result<Font> save_font(const fs::path& data_dir, std::string_view path) {
  const fs::path source(path);
  if (!user_files::readable_entry(source)) return error::fail(error::not_found("File not found: " + std::string(path)));
  if (!has_font_extension(source)) return error::fail(error::invalid_input(i18n::msg("error.font.unsupported")));
  auto info = user_files::is_regular_file(source) ? parse_font_file(source) : std::nullopt;
  if (!info) return error::fail(error::invalid_input(i18n::msg("error.font.unreadable")));
  auto dir = user_fonts_dir(data_dir);
  if (!dir) return error::fail(dir.error());
  auto copy = user_files::copy_in(source, *dir, *user_files::extension_of(source));
  if (!copy) return error::fail(copy.error());
  return Font{info->family, *copy, false, {FontFace{*copy, info->weight, info->full_name, info->wght_range}},
              info->wght_range};
}

error::Result<void> delete_font(const fs::path& data_dir, std::string_view family) {
  auto dir = user_fonts_dir(data_dir);
  if (!dir) return error::fail(dir.error());
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    if (!is_font_file(path)) continue;
    auto info = parse_font_file(path);
    if (!info || info->family != family) continue;
    if (::unlink(path.c_str()) != 0) return error::fail(error::io_errno(errno));
  }
  if (ec) return error::fail(error::io_errno(ec.value()));
  return {};
}

error::Result<std::size_t> install_builtin_fonts(const fs::path& fonts_dir) {
  constexpr std::string_view kPrefix = "/fonts/";
  std::size_t written = 0;
  for (const auto& file : lib::embedded::all()) {
    if (!file.path.starts_with(kPrefix) || !has_font_extension(fs::path(file.path))) continue;
    const fs::path target = fonts_dir / file.path.substr(kPrefix.size());
    std::error_code ec;
    if (fs::file_size(target, ec) == file.size && !ec) continue;
    auto bytes = lib::embedded::decompress(file);
    if (!bytes) return error::fail(error::internal("embedded font is damaged: " + std::string(file.path)));
    // Written whole under a temporary name, then renamed: the renderer never reads half a font.
    if (auto wrote = config::artifacts::write_bytes(target, *bytes); !wrote) return error::fail(wrote.error());
    ++written;
  }
  return written;
}

void register_commands(lib::Registry& registry) {
  lib::register_command(registry, "list_fonts", lib::Arm::Sync, [](lib::App& app, const lib::Call&) -> lib::Reply {
    auto user_dir = user_fonts_dir(app.data_dir);
    if (!user_dir) return lib::reply_error(user_dir.error());
    auto out = nlohmann::ordered_json::array();
    for (const auto& font : scan_font_dirs(config::assets::fonts_dir(), *user_dir)) out.push_back(to_json(font));
    return lib::reply_ok(out);
  });
  lib::register_command(registry, "save_font", lib::Arm::Async, [](lib::App& app, const lib::Call& call) -> lib::Reply {
    auto path = lib::required(call, "path", lib::args::text);
    if (!path) return path.error();
    return lib::reply_from(save_font(app.data_dir, *path), args::as_record);
  });
  lib::register_command(registry, "delete_font", lib::Arm::Sync, [](lib::App& app, const lib::Call& call) -> lib::Reply {
    auto family = lib::required(call, "family", lib::args::text);
    if (!family) return family.error();
    return lib::reply_from(delete_font(app.data_dir, *family));
  });
}

}  // namespace commands::font
