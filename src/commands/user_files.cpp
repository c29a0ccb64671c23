/*
 * Small file helpers that report failures as values: filesystem calls take an error_code, and its
 * number becomes an Io error or a plain false. A caller gets its folder first, checks the source,
 * then copies it in under a new id.
 */
#include "commands/user_files.hpp"

#include <fmt/format.h>

#include "clients/ffmpeg_tool.hpp"
#include "db/db.hpp"

namespace commands::user_files {

namespace fs = std::filesystem;

error::Result<fs::path> folder(const fs::path& data_dir, std::string_view name) {
  fs::path dir = data_dir / name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // An existing folder makes create_directories return false without an error, so only the code is
  // tested.
  if (ec) return error::fail(error::io_errno(ec.value()));
  return dir;
}

std::optional<std::string> extension_of(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // "logo.old.png" gives "png" and "logo." gives an empty text, not none.
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

bool readable_entry(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

bool is_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

error::Result<void> check_source_file(std::string_view path) {
  const fs::path file(path);
  if (!file.is_absolute() || !user_files::is_regular_file(file)) return error::fail(error::not_found(fmt::format("File not found: {}", path)));
  return {};
}

error::Result<fs::path> copy_in(const fs::path& source, const fs::path& folder, std::string_view extension) {
  fs::path target = folder / (db::new_id() + "." + std::string(extension));
  std::error_code ec;
  // With no options an existing target is an error, never overwritten.
  fs::copy_file(source, target, fs::copy_options::none, ec);
  if (ec) return error::fail(error::io_errno(ec.value()));
  return target;
}

std::string path_text(const fs::path& path) { return clients::ffmpeg::lossy_utf8(path.string()); }

}  // namespace commands::user_files
