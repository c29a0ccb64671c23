/*
 * Keeps the user's fonts as plain files in one folder and learns their family, weight and range by
 * parsing the files themselves. Listing scans that folder and the built-in one afresh on each
 * call; saving checks a file, copies it in and describes the copy; deleting parses each stored
 * font to match its family. Separately, the embedded fonts are unpacked into a folder the caller
 * names, skipping those already there at the right size.
 */
#include "commands/font.hpp"

#include <unistd.h>

#include "app/typed_command.hpp"
#include "commands/args.hpp"
#include "commands/user_files.hpp"
#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "error/try.hpp"
#include "i18n/msg.hpp"
#include "platform/shell/embedded.hpp"

namespace commands::font {

using config::fonts::FontFace;
using config::fonts::has_font_extension;
using config::fonts::is_font_file;
using config::fonts::parse_font_file;
using config::fonts::scan_font_dirs;

FontEntry font_entry(const Font& font) {
  FontEntry out{font.family, user_files::path_text(font.path), font.is_builtin, {}, std::nullopt};
  for (const auto& face : font.faces) out.faces.push_back({user_files::path_text(face.path), face.weight});
  if (font.wght_range) out.wght_range = std::array{font.wght_range->first, font.wght_range->second};
  return out;
}

error::Result<fs::path> user_fonts_dir(const fs::path& data_dir) { return user_files::folder(data_dir, "fonts"); }

error::Result<Font> save_font(const fs::path& data_dir, std::string_view path) {
  const fs::path source(path);
  if (!user_files::readable_entry(source)) return error::fail(error::not_found("File not found: " + std::string(path)));
  if (!has_font_extension(source)) return error::fail(error::invalid_input(i18n::msg("error.font.unsupported")));
  // A folder or pipe with a font's extension is never handed to the parser; it gets the same
  // unreadable error as a file that fails to parse.
  auto info = user_files::is_regular_file(source) ? parse_font_file(source) : std::nullopt;
  if (!info) return error::fail(error::invalid_input(i18n::msg("error.font.unreadable")));
  BROLVEK_TRY(dir, user_fonts_dir(data_dir));
  // The copy comes after every check, so a rejected file leaves nothing in the store. The
  // extension is dereferenced without a test because has_font_extension has already accepted the
  // path.
  BROLVEK_TRY(copy, user_files::copy_in(source, *dir, *user_files::extension_of(source)));
  return Font{info->family, *copy, false, {FontFace{*copy, info->weight, info->full_name, info->wght_range}},
              info->wght_range};
}

error::Result<void> delete_font(const fs::path& data_dir, std::string_view family) {
  BROLVEK_TRY(dir, user_fonts_dir(data_dir));
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    if (!is_font_file(path)) continue;
    auto info = parse_font_file(path);
    // One family may span several files, so the loop goes on after a match; a family with no match
    // still ends in success.
    if (!info || info->family != family) continue;
    // A failure here stops at once, and the files removed before it stay removed.
    if (::unlink(path.c_str()) != 0) return error::fail(error::io_errno(errno));
  }
  // Catches both a folder that would not open and a listing that broke off midway.
  if (ec) return error::fail(error::io_errno(ec.value()));
  return {};
}

error::Result<std::size_t> install_builtin_fonts(const fs::path& fonts_dir) {
  constexpr std::string_view kPrefix = "/fonts/";
  std::size_t written = 0;
  for (const auto& file : platform::shell::embedded::all()) {
    if (!file.path.starts_with(kPrefix) || !has_font_extension(fs::path(file.path))) continue;
    // Cutting the whole prefix also drops its leading slash: "/fonts/A.ttf" becomes "A.ttf" under
    // fonts_dir, whereas an absolute right side would replace fonts_dir.
    const fs::path target = fonts_dir / file.path.substr(kPrefix.size());
    std::error_code ec;
    // A missing target sets ec and so gets written; a file of equal size is kept without comparing
    // its contents.
    if (fs::file_size(target, ec) == file.size && !ec) continue;
    auto bytes = platform::shell::embedded::decompress(file);
    if (!bytes) return error::fail(error::internal("embedded font is damaged: " + std::string(file.path)));
    // Written whole under a temporary name, then renamed: the renderer never reads half a font.
    BROLVEK_TRY_VOID(config::artifacts::write_bytes(target, *bytes));
    ++written;
  }
  return written;
}

// A font family, by its name.
struct FamilyArgs {
  std::string family;
};
constexpr auto describe_json(const FamilyArgs*) {
  return json::record::record<FamilyArgs>("FamilyArgs", json::record::field("family", &FamilyArgs::family));
}

void register_commands(app::Registry& registry) {
  app::register_typed<app::NoArgs>(registry, "list_fonts", app::Arm::Sync,
                                   [](app::App& app, const app::Call&, const app::NoArgs&) -> error::Result<std::vector<FontEntry>> {
                                     BROLVEK_TRY(user_dir, user_fonts_dir(app.data_dir));
                                     std::vector<FontEntry> out;
                                     for (const auto& font : scan_font_dirs(config::assets::fonts_dir(), *user_dir)) {
                                       out.push_back(font_entry(font));
                                     }
                                     return out;
                                   });
  app::register_typed<args::PathArgs>(registry, "save_font", app::Arm::Async,
                                      [](app::App& app, const app::Call&, const args::PathArgs& a) -> error::Result<FontEntry> {
                                        BROLVEK_TRY(font, save_font(app.data_dir, a.path));
                                        return font_entry(*font);
                                      });
  app::register_typed<FamilyArgs>(registry, "delete_font", app::Arm::Sync,
                                  [](app::App& app, const app::Call&, const FamilyArgs& a) { return delete_font(app.data_dir, a.family); });
}

}  // namespace commands::font
