/*
 * Keeps one process per data folder through a file lock, and passes a launch address between
 * processes over a Unix socket in that folder. A starting process calls take; the one that gets
 * the Lock hands it to serve_handover, whose thread answers callers one after another. A process
 * that finds the lock held can call ask_running instead. The exchange is one line each way: kAsk
 * goes out, the handover's text comes back, and both ends check the peer's user id before they
 * send or read anything.
 */
#include "app/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace app::instance {

namespace {

constexpr std::string_view kAsk = "launch\n";
constexpr std::size_t kMaxLine = 512;
// A caller that connects and then says nothing holds the instance this long.
constexpr auto kCallerPatience = std::chrono::seconds(1);

std::string system_reason() { return std::strerror(errno); }

// The socket's address through the folder's descriptor: as short as it gets,
// however long the folder's own path is.
struct SocketAddress {
  int dir = -1;
  sockaddr_un addr{};
  // The path in addr runs through dir, so the address works only while this object lives; bind and
  // connect must come before it goes out of scope.
  ~SocketAddress() {
    if (dir >= 0) ::close(dir);
  }
};

bool address_of(const std::filesystem::path& data_dir, SocketAddress& out) {
  out.dir = ::open(data_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (out.dir < 0) return false;
  // With descriptor 7 this gives "/proc/self/fd/7/brolvek.sock". Even a ten-digit descriptor needs
  // just 38 bytes with the final zero, which is why the copy into the 108 bytes of sun_path needs
  // no length check.
  const std::string path = "/proc/self/fd/" + std::to_string(out.dir) + "/" + std::string(kSocketName);
  out.addr.sun_family = AF_UNIX;
  std::memcpy(out.addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

void set_timeouts(int fd, std::chrono::milliseconds wait) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 µs. A wait of zero would mean no time limit at all to the
  // kernel.
  tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Whether the other end of a connected socket runs as this process's user.
bool same_user(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  // The kernel supplies these credentials, not the peer. A failed query counts as another user.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid();
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE and by default end the
    // process; here it is an ordinary error.
    const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// One line, without its "\n"; none on a timeout, a close before it or a line too long.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char c = 0;
  // The longest line accepted is 511 bytes: the 512th byte without a newline ends the loop.
  while (line.size() < kMaxLine) {
    const auto got = ::recv(fd, &c, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

void answer(int fd, const Handover& handover) {
  set_timeouts(fd, kCallerPatience);
  if (!same_user(fd)) return;
  const auto asked = read_line(fd);
  // read_line dropped the newline, so it is put back for the comparison. A wrong request gets no
  // reply, only the close.
  if (!asked || *asked + "\n" != kAsk) return;
  send_all(fd, handover() + "\n");
}

}  // namespace

std::expected<Lock, NotTaken> take(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(NotTaken{false, ec.message() + ": " + data_dir.string()});
  const auto path = data_dir / kLockFileName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(NotTaken{false, system_reason() + ": " + path.string()});
  int locked = 0;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return Lock{fd};
  // Saved first, because close may overwrite errno.
  const int code = errno;
  ::close(fd);
  // Only EWOULDBLOCK means that somebody else holds the lock; other codes leave running false.
  return std::unexpected(NotTaken{code == EWOULDBLOCK, std::strerror(code)});
}

std::expected<void, std::string> serve_handover(const Lock& held, const std::filesystem::path& data_dir,
                                                Handover handover) {
  // Without the lock, the unlink below could remove the socket of an instance that is still
  // serving.
  if (held.fd < 0) return std::unexpected(std::string("the data folder's lock is not held"));
  SocketAddress where;
  if (!address_of(data_dir, where)) return std::unexpected(system_reason());
  // What an instance that ended left there: this one holds the lock now.
  ::unlinkat(where.dir, std::string(kSocketName).c_str(), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return std::unexpected(system_reason());
  // Bound but not yet listening, the socket refuses everyone: its mode is
  // narrowed before anyone can connect.
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&where.addr), sizeof where.addr) != 0 ||
      ::fchmodat(where.dir, std::string(kSocketName).c_str(), S_IRUSR | S_IWUSR, 0) != 0 || ::listen(listener, 8) != 0) {
    const auto reason = system_reason();
    ::close(listener);
    return std::unexpected(reason);
  }
  // The thread owns the listener and the handover from here on. The folder's descriptor may close
  // on return, since accepting no longer needs the path.
  std::thread([listener, handover = std::move(handover)] {
    for (;;) {
      const int caller = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (caller < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      answer(caller, handover);
      ::close(caller);
    }
  }).detach();
  return {};
}

std::optional<std::string> ask_running(const std::filesystem::path& data_dir, std::chrono::milliseconds wait) {
  SocketAddress where;
  if (!address_of(data_dir, where)) return std::nullopt;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> address;
  // Set before connect, so that the send limit also covers a connect waiting on a full backlog.
  set_timeouts(fd, wait);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&where.addr), sizeof where.addr) == 0 && same_user(fd) &&
      send_all(fd, kAsk))
    address = read_line(fd);
  ::close(fd);
  if (address && !address->starts_with("http://127.0.0.1:")) return std::nullopt;
  return address;
}

}  // namespace app::instance
