#include "pipeline/files.hpp"

#include <cstdint>
#include <mutex>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "clients/ffmpeg_tool.hpp"
#include "pipeline/context.hpp"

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

std::filesystem::path run_work_file(const std::filesystem::path& dir, std::string_view stem, std::string_view suffix) {
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  std::uint64_t token = 0;
  {
    std::lock_guard lock(mutex);
    token = random();
  }
  return dir / fmt::format("{}.{:016x}.{}", stem, token, suffix);
}

bool is_work_file_name(std::string_view name) {
  // Names of finished files hold exactly one dot: ids have none.
  const auto first = name.find('.');
  return first != std::string_view::npos && name.find('.', first + 1) != std::string_view::npos;
}

void remove_work_files(const std::filesystem::path& dir, std::optional<std::string_view> id) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (id && !name.starts_with(std::string(*id) + ".")) continue;
    if (is_work_file_name(name)) remove_quietly(it->path());
  }
}

void remove_cache_work_files(const std::filesystem::path& data_dir, std::optional<std::string_view> id) {
  const auto dirs = context::cache_dirs(data_dir);
  for (const auto* dir : {&dirs.proxies, &dirs.media, &dirs.masters}) remove_work_files(*dir, id);
}

}  // namespace pipeline::files
