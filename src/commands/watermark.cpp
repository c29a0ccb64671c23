/*
 * Keeps the user's watermark images in one folder under the data directory and lists or deletes
 * them there. Saving checks the source's extension and first bytes before copying it in. Listing
 * goes by extension alone, without opening the files. Deleting accepts only a path whose resolved
 * parent is that folder. Nothing is cached: each call finds the folder again, creating it when
 * missing.
 */
#include "commands/watermark.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "commands/args.hpp"
#include "commands/user_files.hpp"
#include "error/text.hpp"
#include "error/try.hpp"
#include "i18n/msg.hpp"
#include "app/state.hpp"

namespace commands::watermark {

namespace fs = std::filesystem;

namespace {

// The first bytes of a file: enough for every signature checked.
std::string file_head(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(12, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // Cut to what was really read: a 5-byte file gives 5 bytes and one that cannot be opened gives
  // none, so padding zeros are never taken for content.
  head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return head;
}

// Where a path really leads: its folder resolved (links, "..", "."), then its name.
std::optional<fs::path> resolved(const fs::path& path) {
  // Only the folder part is resolved. The last name stays as written, so a link is judged by where
  // it lies and not by what it points to. A last name of "." or ".." would lead to another folder
  // and is refused.
  if (!path.is_absolute() || !path.has_filename()) return std::nullopt;
  const auto name = path.filename();
  if (name == "." || name == "..") return std::nullopt;
  std::error_code ec;
  auto parent = fs::weakly_canonical(path.parent_path(), ec);
  if (ec) return std::nullopt;
  return parent / name;
}

}  // namespace

error::Result<fs::path> watermarks_dir(const fs::path& data_dir) { return user_files::folder(data_dir, "logos"); }

// Case is ignored, so "PNG" passes. Both saving and listing use this rule, so a type added here
// also needs its signature in looks_like_image.
bool is_watermark_image(std::optional<std::string_view> extension) {
  if (!extension) return false;
  const auto lower = error::text::ascii_lower(*extension);
  return lower == "png" || lower == "jpg" || lower == "jpeg" || lower == "webp";
}

bool looks_like_image(std::string_view head) {
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return true;
  if (head.starts_with("\xFF\xD8\xFF")) return true;
  // Bytes 4 to 7 hold a length that differs from file to file, so they are skipped. The size test
  // comes first because substr(8, 4) throws on a text shorter than 8 bytes.
  return head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP";
}

// The regular file test runs first, so a pipe, which could block the read, is never opened.
bool is_image_file(const fs::path& path) { return user_files::is_regular_file(path) && looks_like_image(file_head(path)); }

error::Result<std::string> save_watermark(const fs::path& data_dir, std::string_view path) {
  const fs::path source(path);
  if (!user_files::readable_entry(source)) return error::fail(error::not_found("File not found: " + std::string(path)));
  const auto extension = user_files::extension_of(source);
  if (!is_watermark_image(extension))
    return error::fail(error::invalid_input(i18n::with(i18n::msg("error.watermark.unsupported"), "ext", extension.value_or(""))));
  // The renderer decodes whatever the file holds: only real images are kept.
  if (!is_image_file(source))
    return error::fail(error::invalid_input(i18n::msg("error.watermark.notImage")));
  BROLVEK_TRY(dir, watermarks_dir(data_dir));
  // The extension has a value here, as is_watermark_image refuses none. The folder is made only
  // after the checks, so a refused source leaves nothing behind.
  BROLVEK_TRY(copy, user_files::copy_in(source, *dir, *extension));
  return user_files::path_text(*copy);
}

error::Result<std::vector<std::string>> list_watermarks(const fs::path& data_dir) {
  BROLVEK_TRY(dir, watermarks_dir(data_dir));
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  std::vector<std::string> paths;
  // increment reports through ec, which ends the loop. The test after it then turns a listing
  // broken off midway into an error instead of a short list.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    if (user_files::is_regular_file(path) && is_watermark_image(user_files::extension_of(path)))
      paths.push_back(user_files::path_text(path));
  }
  if (ec) return error::fail(error::io_errno(ec.value()));
  // Directory order is unspecified, so the paths are sorted, in descending order, to give the same
  // list each time.
  std::sort(paths.begin(), paths.end(), std::greater<>());
  return paths;
}

error::Result<void> delete_watermark(const fs::path& data_dir, std::string_view path) {
  BROLVEK_TRY(dir, watermarks_dir(data_dir));
  std::error_code ec;
  // Both sides must be resolved for the comparison to hold when the data directory is reached
  // through a link. With the root at /data/logos, "/data/logos/../logos/a.png" matches, while
  // "/data/logos/sub/a.png" has another parent and is refused.
  const auto root = fs::canonical(*dir, ec);
  const auto target = resolved(fs::path(path));
  if (ec || !target || target->parent_path() != root) return error::fail(error::internal("path outside logos directory"));
  // A file already gone counts as deleted, so a repeated delete succeeds.
  if (!user_files::readable_entry(*target)) return {};
  // unlink, not remove: a folder is never taken away by this command.
  if (::unlink(target->c_str()) != 0) return error::fail(error::io_errno(errno));
  return {};
}

void register_commands(app::Registry& registry) {
  using Call = app::Call;
  app::register_typed<args::PathArgs>(registry, "save_watermark", app::Arm::Async, [](app::App& app, const Call&, const args::PathArgs& a) {
    return save_watermark(app.data_dir, a.path);
  });
  app::register_typed<app::NoArgs>(registry, "list_watermarks", app::Arm::Async, [](app::App& app, const Call&, const app::NoArgs&) {
    return list_watermarks(app.data_dir);
  });
  app::register_typed<args::PathArgs>(registry, "delete_watermark", app::Arm::Async, [](app::App& app, const Call&, const args::PathArgs& a) {
    return delete_watermark(app.data_dir, a.path);
  });
}

}  // namespace commands::watermark
