#pragma once
// A loopback web server whose answers a test writes byte by byte: one
// function per request path gets the connection's socket and writes what it
// likes (a redirect, an empty reply, a body that never ends). Each connection
// is served on its own thread; the destructor stops them all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

class RawHttpServer {
 public:
  // Writes an answer on `socket`; `stop` turns true when the server ends.
  using Answer = std::function<void(int socket, const std::atomic<bool>& stop)>;

  explicit RawHttpServer(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listener_, 16);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~RawHttpServer() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard hold(mutex_);
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Sends all of `bytes`; false once the peer is gone or the server stops.
  static bool send_all(int socket, std::string_view bytes, const std::atomic<bool>& stop) {
    while (!bytes.empty() && !stop) {
      pollfd ready{socket, POLLOUT, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const auto sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return bytes.empty();
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (socket < 0) continue;
      std::lock_guard hold(mutex_);
      connections_.emplace_back([this, socket] { serve(socket); });
    }
  }

  void serve(int socket) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && !stop_) {
      pollfd ready{socket, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const auto got = ::recv(socket, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    // "GET /path HTTP/1.1": the path without its query.
    const auto first = head.find(' ');
    const auto second = head.find(' ', first + 1);
    std::string path = first == std::string::npos ? "" : head.substr(first + 1, second - first - 1);
    path = path.substr(0, path.find('?'));
    if (auto found = answers_.find(path); found != answers_.end()) {
      found->second(socket, stop_);
    } else {
      send_all(socket, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", stop_);
    }
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
  }

  std::map<std::string, Answer> answers_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
};

}  // namespace test_support
