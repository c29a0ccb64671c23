#pragma once
// The loopback listener under the HTTP server. One thread accepts connections
// and waits for their request heads without holding a worker, so sockets that
// trickle headers cost a descriptor and a buffer, not a thread. A head must be
// complete within a deadline, and at most a fixed number of new connections may
// wait at once. When that many wait, a new connection takes the place of the one
// that has waited longest for its head, once it has waited a short while: a
// head comes whole or not at all, whether its bytes trickle in or not. Without
// such a one, new connections stay in the kernel's queue until there is room,
// so a burst of clients is served, not dropped. Connections kept alive after a
// served request (the page's own) never give up their place to a stranger and
// do not count against the bound. A request's body must arrive within its own deadline. A complete
// request goes to the request workers, or, when it opens a long-lived stream,
// to the stream workers: streams have their own small bound, and a new one
// ends the oldest, so neither kind can starve the other.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::shell::connections {

struct Limits {
  std::chrono::milliseconds head_deadline{10000};  // from the first byte of a request to its blank line
  std::chrono::milliseconds idle_deadline{30000};  // a kept-alive connection with no new request
  std::size_t max_waiting = 256;                    // new connections whose request head has not arrived
  std::chrono::milliseconds evictable_after{250};  // waiting this long for its head, a new connection may give up its place
  std::chrono::milliseconds body_deadline{10000};  // from a complete head to the end of its body
  std::size_t max_head_bytes = 64 * 1024;
  std::size_t request_workers = 32;
  std::size_t max_streams = 6;
  std::chrono::milliseconds read_timeout{5000};    // one read or write of a served request
  std::chrono::milliseconds write_timeout{5000};
};

// One client connection as the HTTP library's stream: reads come from a
// buffer that the listener may already have filled; reads and writes wait at
// most their timeout.
class Connection final : public httplib::Stream {
 public:
  Connection(int fd, const Limits& limits);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  int socket() const override { return fd_; }

  // Takes what the socket holds without waiting; false when the peer is gone.
  bool take_available();
  // The buffered request head up to its blank line, or empty while incomplete.
  std::string_view head() const;
  std::size_t buffered() const { return buffer_.size() - pos_; }
  // Reads past `deadline` fail at once; none: each read waits its own timeout.
  void set_read_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { read_deadline_ = deadline; }
  // Ends both directions at once: blocked reads and writes return.
  void shut_down();

 private:
  bool wait_for(short events, std::chrono::milliseconds timeout) const;
  bool wait_readable() const;
  int fd_;
  Limits limits_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::optional<std::chrono::steady_clock::time_point> read_deadline_;
};

struct Handlers {
  // Serves one request whose head is buffered; true when the connection may
  // carry another request.
  std::function<bool(Connection&)> serve;
  // Whether a complete head opens a long-lived stream.
  std::function<bool(std::string_view head)> is_stream;
  // Serves a stream until it ends or `stop` turns true.
  std::function<void(Connection&, const std::atomic<bool>& stop)> serve_stream;
  // Called after a stream's stop flag was set, so that it notices.
  std::function<void()> wake_streams;
};

struct Listener;

struct ListenerDeleter {
  void operator()(Listener* listener) const;
};
using ListenerHandle = std::unique_ptr<Listener, ListenerDeleter>;

// Binds 127.0.0.1 on `preferred_port`, else on one of the next `attempts - 1`
// ports; nothing when none is free. Serving starts with `run`.
ListenerHandle bind(std::uint16_t preferred_port, int attempts, Limits limits);
std::uint16_t port(const Listener& listener);
int socket(const Listener& listener);

// Starts the accepting thread and the workers.
void run(Listener& listener, Handlers handlers);
// Blocks until the listener stops.
void wait(Listener& listener);
// Stops accepting, ends streams and open connections, joins every thread.
void stop(Listener& listener);

}  // namespace platform::shell::connections
