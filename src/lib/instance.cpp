/*
 * Takes an exclusive flock on a file in the data folder and passes an address through that same
 * file. The descriptor in the returned Lock carries the lock, so closing it would let go.
 * publish_address writes through it, and a take that finds the lock held reads the text through
 * its own descriptor.
 */
#include "lib/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace lib::instance {

namespace {

std::string read_all(int fd) {
  std::string text;
  char buffer[512];
  for (off_t at = 0;;) {
    const auto got = ::pread(fd, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    // End of file and a real error both end here, with whatever was gathered so far.
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
}

}  // namespace

std::expected<Lock, NotTaken> take(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(NotTaken{false, {}, ec.message() + ": " + data_dir.string()});
  const auto path = data_dir / kLockFileName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(NotTaken{false, {}, std::string(std::strerror(errno)) + ": " + path.string()});
  int locked = 0;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return Lock{fd};
  // Kept at once, since the calls below may overwrite errno.
  const int code = errno;
  NotTaken refused{code == EWOULDBLOCK, {}, std::strerror(code)};
  if (refused.running) refused.address = read_all(fd);
  ::close(fd);
  return std::unexpected(std::move(refused));
}

void publish_address(const Lock& lock, std::string_view address) {
  if (lock.fd < 0 || ::ftruncate(lock.fd, 0) != 0) return;
  [[maybe_unused]] const auto written = ::pwrite(lock.fd, address.data(), address.size(), 0);
}

}  // namespace lib::instance
