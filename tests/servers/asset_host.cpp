/*
 * Serves in-memory files over HTTP/1.1 on loopback, with replies that can be made to go wrong on
 * request. One thread accepts connections and gives each its own worker, which reads a request
 * head, records it, takes the next scripted reply for that path if one is queued, and answers from
 * the stored files. A single mutex guards the files, scripts, recorded requests, open connections
 * and the stall flag; bodies are sent outside it, so a slow transfer holds up nobody else.
 */
#include "servers/asset_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace test_servers {

namespace {

bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the whole test process.
    ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool send_text(int fd, const std::string& text) { return send_all(fd, text.data(), text.size()); }

std::string lower(std::string text) {
  // The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Reads one request head; none when the peer closed or the host stops.
std::optional<std::string> read_head(int fd, const std::atomic<bool>& stopping) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms limit lets a worker on an idle connection notice the stop flag.
    int ready = ::poll(&p, 1, 100);
    if (stopping) return std::nullopt;
    if (ready <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    head.append(buffer, static_cast<std::size_t>(n));
    if (head.size() > 64 * 1024) return std::nullopt;
  }
  return head;
}

HostRequest parse_head(const std::string& head) {
  HostRequest out;
  auto first_space = head.find(' ');
  auto second_space = head.find(' ', first_space + 1);
  out.path = head.substr(first_space + 1, second_space - first_space - 1);
  std::size_t at = head.find("\r\n");
  // `at` rests on the line break before the header being read, so the request line is skipped. The
  // blank line at the end has no colon and is passed over; of repeated Range headers the last one
  // wins.
  while (at != std::string::npos && at + 2 < head.size()) {
    auto end = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, end - at - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos && lower(line.substr(0, colon)) == "range") {
      auto value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      out.range = value;
    }
    at = end;
  }
  return out;
}

// The start of "bytes=N-"; none for anything else.
std::optional<std::uint64_t> range_start(const std::optional<std::string>& range) {
  // "bytes=100-" gives 100, while a closed range such as "bytes=0-99" gives none and is answered
  // with the whole file.
  if (!range || !range->starts_with("bytes=") || !range->ends_with("-")) return std::nullopt;
  return std::strtoull(range->c_str() + 6, nullptr, 10);
}

// `extra` holds complete header lines, each with its own line break, because the break added after
// it ends the head.
std::string head_of(int status, std::uint64_t length, const std::string& extra) {
  const char* reason = status == 200 ? "OK" : status == 206 ? "Partial Content" : "Status";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(length) +
         "\r\nContent-Type: application/octet-stream\r\n" + extra + "\r\n";
}

}  // namespace

AssetHost::AssetHost() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0)
    throw std::runtime_error("asset host: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. Stalled workers are woken first, and the acceptor is joined before `workers_`
// is walked, so the list no longer grows. Shutting the sockets down frees workers blocked on them.
// The joins run without the mutex, since each worker needs it to remove its connection before
// ending.
AssetHost::~AssetHost() {
  stopping_ = true;
  release_stalls();
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& worker : workers_) worker.join();
  ::close(listener_);
}

std::string AssetHost::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void AssetHost::put(const std::string& path, std::string body) {
  std::lock_guard lock(mutex_);
  // A worker already sending the old body shares ownership of it, so replacing the file does not
  // disturb that transfer.
  files_[path] = std::make_shared<const std::string>(std::move(body));
}

void AssetHost::script(const std::string& path, std::vector<HostReply> replies) {
  std::lock_guard lock(mutex_);
  auto& queue = scripts_[path];
  for (auto& r : replies) queue.push_back(r);
}

std::vector<HostRequest> AssetHost::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void AssetHost::release_stalls() {
  std::lock_guard lock(mutex_);
  // The flag stays set, so stalls reached later do not wait either.
  stalls_released_ = true;
  released_.notify_all();
}

void AssetHost::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Listed before its worker starts, so the worker always finds the descriptor to remove.
    connections_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void AssetHost::serve(int fd) {
  while (auto head = read_head(fd, stopping_)) {
    HostRequest request = parse_head(*head);
    std::shared_ptr<const std::string> file;
    std::optional<HostReply> trouble;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (auto found = files_.find(request.path); found != files_.end()) file = found->second;
      if (auto queued = scripts_.find(request.path); queued != scripts_.end() && !queued->second.empty()) {
        // Each scripted reply serves one request and is used up even when the path has no file and
        // the answer is 404.
        trouble = queued->second.front();
        queued->second.pop_front();
      }
    }
    if (trouble && trouble->kind == HostReply::Kind::Status) {
      std::string body = "trouble";
      if (!send_text(fd, head_of(trouble->status, body.size(), "") + body)) break;
      continue;
    }
    if (!file) {
      if (!send_text(fd, head_of(404, 0, ""))) break;
      continue;
    }
    auto start = range_start(request.range);
    if (trouble && trouble->kind == HostReply::Kind::IgnoreRange) start.reset();
    // For a 10-byte file "bytes=10-" is already past the end; for an empty file every start is.
    if (start && *start >= file->size()) {
      if (!send_text(fd, head_of(416, 0, "Content-Range: bytes */" + std::to_string(file->size()) + "\r\n"))) break;
      continue;
    }
    std::uint64_t from = start.value_or(0);
    // With 10 bytes and "bytes=4-", 6 bytes follow under "Content-Range: bytes 4-9/10".
    std::uint64_t length = file->size() - from;
    std::string extra = start ? "Content-Range: bytes " + std::to_string(from) + "-" +
                                    std::to_string(file->size() - 1) + "/" + std::to_string(file->size()) + "\r\n"
                              : "";
    if (!send_text(fd, head_of(start ? 206 : 200, length, extra))) break;
    const char* body = file->data() + from;
    if (trouble && (trouble->kind == HostReply::Kind::Truncate || trouble->kind == HostReply::Kind::Stall)) {
      // The head has already promised the full length; the count starts at the range's start, not
      // the file's.
      send_all(fd, body, std::min<std::uint64_t>(trouble->bytes, length));
      if (trouble->kind == HostReply::Kind::Stall) {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return stalls_released_ || stopping_.load(); });
      }
      break;  // closes with the body short
    }
    if (trouble && trouble->kind == HostReply::Kind::Damaged && length > 0) {
      std::string damaged(body, length);
      // Changes one middle byte of the part sent and keeps the length, so the damage shows in the
      // content, not the size.
      damaged[damaged.size() / 2] ^= 0x5a;
      if (!send_text(fd, damaged)) break;
      continue;
    }
    if (!send_all(fd, body, length)) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  // Removal and close share one lock, so the destructor cannot shut down a descriptor number that
  // has been closed and reused.
  std::lock_guard lock(mutex_);
  connections_.erase(std::remove(connections_.begin(), connections_.end(), fd), connections_.end());
  ::close(fd);
}

}  // namespace test_servers
