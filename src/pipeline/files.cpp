#include "pipeline/files.hpp"

#include <system_error>

#include "clients/ffmpeg_tool.hpp"

namespace pipeline::files {

bool exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

error::Result<void> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return error::fail(error::io_errno(ec.value()));
  return {};
}

error::Result<void> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) return error::fail(error::io_errno(ec.value()));
  return {};
}

std::string text(const std::filesystem::path& path) { return clients::ffmpeg::lossy_utf8(path.string()); }

}  // namespace pipeline::files
