#include "platform/updater/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include <fmt/format.h>

namespace platform::updater {

namespace fs = std::filesystem;

namespace {

std::unexpected<Failure> fail(std::string text) { return std::unexpected(Failure{Failure::Kind::Install, std::move(text)}); }

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// A relative name of plain components, or nothing.
std::optional<fs::path> safe_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  fs::path out;
  for (const auto& part : fs::path(name)) {
    if (part.empty()) continue;  // the trailing "/" of a folder entry
    if (part == "." || part == "..") return std::nullopt;
    out /= part;
  }
  return out.empty() ? std::nullopt : std::optional<fs::path>(out);
}

// The entry's Unix type and permission bits, when the archive recorded them.
std::optional<mode_t> unix_mode(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return std::nullopt;
  if (system != ZIP_OPSYS_UNIX) return std::nullopt;
  return static_cast<mode_t>(attributes >> 16);
}

std::expected<void, Failure> write_entry(zip_t* archive, zip_uint64_t index, const fs::path& target, mode_t mode) {
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) return fail(fmt::format("cannot read {} in the package: {}", target.filename().string(), zip_strerror(archive)));
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(fmt::format("cannot create {}: {}", target.string(), std::strerror(errno)));
  char buffer[1 << 16];
  for (;;) {
    const auto n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 || ::write(fd, buffer, static_cast<std::size_t>(n)) != n) {
      ::close(fd);
      return fail(fmt::format("cannot unpack {}", target.string()));
    }
  }
  const bool synced = ::fsync(fd) == 0;
  if (::close(fd) != 0 || !synced) return fail(fmt::format("cannot write {}", target.string()));
  return {};
}

}  // namespace

std::expected<std::vector<std::string>, Failure> unpack(std::string_view package, const fs::path& into) {
  std::error_code ec;
  fs::remove_all(into, ec);
  if (!fs::create_directories(into, ec) || ec) return fail(fmt::format("cannot create {}: {}", into.string(), ec.message()));
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  if (!source) return fail("cannot read the package");
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    zip_source_free(source);
    const std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail("the package is not a zip archive: " + why);
  }
  zip_error_fini(&error);

  std::set<std::string> top;
  const auto count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(archive.get(), index, 0);
    const auto name = raw ? safe_name(raw) : std::nullopt;
    if (!name) return fail(fmt::format("the package holds an entry outside its folder: {}", raw ? raw : "?"));
    const bool folder = std::string_view(raw).ends_with('/');
    const auto mode = unix_mode(archive.get(), index);
    if (mode && (*mode & S_IFMT) != 0 && !S_ISREG(*mode) && !S_ISDIR(*mode)) {
      return fail(fmt::format("the package holds a link or special file: {}", raw));
    }
    const auto first = name->begin()->string();
    if (first == kStagingName || first == kBackupName) return fail(fmt::format("the package holds a reserved name: {}", raw));
    const auto target = into / *name;
    top.insert(first);
    if (folder || (mode && S_ISDIR(*mode))) {
      fs::create_directories(target, ec);
      if (ec) return fail(fmt::format("cannot create {}: {}", target.string(), ec.message()));
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", target.parent_path().string(), ec.message()));
    const mode_t permissions = mode && (*mode & 0111) ? 0755 : 0644;
    if (auto written = write_entry(archive.get(), index, target, permissions); !written) return std::unexpected(written.error());
  }
  if (top.empty()) return fail("the package is empty");
  return std::vector<std::string>(top.begin(), top.end());
}

bool rename_path(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

std::expected<void, Failure> swap_in(const fs::path& staging, const fs::path& install_dir, const fs::path& backup,
                                     const std::vector<std::string>& names, const Rename& rename) {
  std::error_code ec;
  fs::remove_all(backup, ec);
  if (!fs::create_directories(backup, ec) || ec) return fail(fmt::format("cannot create {}: {}", backup.string(), ec.message()));
  // Every rename done so far, to be undone in reverse order.
  std::vector<std::pair<fs::path, fs::path>> done;
  const auto move = [&](const fs::path& from, const fs::path& to) {
    if (!rename(from, to)) return false;
    done.emplace_back(from, to);
    return true;
  };
  for (const auto& name : names) {
    const auto installed = install_dir / name;
    const bool present = fs::exists(fs::symlink_status(installed, ec));
    if ((present && !move(installed, backup / name)) || !move(staging / name, installed)) {
      const auto why = fmt::format("cannot put {} in place: {}", installed.string(), std::strerror(errno));
      for (auto it = done.rbegin(); it != done.rend(); ++it) rename(it->second, it->first);
      return fail(why);
    }
  }
  return {};
}

std::expected<void, Failure> install(const Update& update, std::string_view package, const fs::path& install_dir,
                                     std::string_view executable, const Rename& rename) {
  const auto staging = install_dir / kStagingName;
  const auto backup = install_dir / kBackupName;
  auto names = unpack(package, staging);
  if (!names) return std::unexpected(names.error());
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(staging / fs::path(executable), ec))) {
    fs::remove_all(staging, ec);
    return fail(fmt::format("the package holds no {}", executable));
  }
  if (update.before_exit) update.before_exit();
  auto swapped = swap_in(staging, install_dir, backup, *names, rename);
  fs::remove_all(staging, ec);
  fs::remove_all(backup, ec);
  return swapped;
}

}  // namespace platform::updater
