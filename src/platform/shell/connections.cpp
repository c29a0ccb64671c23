/*
 * Accepts TCP connections on the loopback address and keeps each one on a single polling thread
 * until a full request head has arrived, so that slow or idle clients occupy no worker. A
 * connection with a complete head goes to one of two thread pools, for ordinary requests or for
 * long-lived streams. A request worker can give its connection back through a shared list and an
 * eventfd that wakes the polling thread. The order of use is bind, run, then wait or stop;
 * destroying the handle stops the listener first.
 */
#include "platform/shell/connections.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace platform::shell::connections {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 16 * 1024;

// Returns the head with its blank line included, or an empty view while it is incomplete, which
// callers test with empty(). The view points into data and copies nothing.
std::string_view complete_head(std::string_view data) {
  if (const auto end = data.find("\r\n\r\n"); end != std::string_view::npos) return data.substr(0, end + 4);
  if (const auto end = data.find("\n\n"); end != std::string_view::npos) return data.substr(0, end + 2);
  return {};
}

// Leaves ip and port untouched when the call fails or the address is not IPv4, so the caller's
// starting values remain.
void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &length)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  if (got != 0 || addr.sin_family != AF_INET) return;
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text)) ip = text;
  port = ntohs(addr.sin_port);
}

}  // namespace

Connection::Connection(int fd, const Limits& limits) : fd_(fd), limits_(limits) {}

// The connection owns its descriptor. Dropping the last shared pointer is therefore how the rest
// of the code closes a connection.
Connection::~Connection() { ::close(fd_); }

bool Connection::wait_for(short events, std::chrono::milliseconds timeout) const {
  pollfd p{fd_, events, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  // A closed peer makes a read return at once (0 or an error), never a write.
  if (events & POLLOUT) return (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
  return true;
}

// A read waits its timeout, and never past the request's deadline.
bool Connection::wait_readable() const {
  auto timeout = limits_.read_timeout;
  if (read_deadline_) {
    // Rounded up so that a remaining 0.4 ms becomes a wait of 1 ms. Truncated, it would be 0 and
    // taken as already expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*read_deadline_ - Clock::now());
    if (left.count() <= 0) return false;
    timeout = std::min(timeout, left);
  }
  return wait_for(POLLIN, timeout);
}

bool Connection::is_readable() const { return buffered() > 0 || wait_readable(); }

bool Connection::is_writable() const { return wait_for(POLLOUT, limits_.write_timeout); }

// Serves buffered bytes first, since the polling thread has already taken the head, and perhaps
// part of the body, off the socket. It returns what is there instead of filling the request: 100
// bytes asked with 30 buffered gives 30. 0 means the peer closed; -1 means a timeout or an error.
ssize_t Connection::read(char* ptr, size_t size) {
  if (buffered() == 0) {
    if (!wait_readable()) return -1;
    // Everything in the buffer has been consumed at this point, so it starts afresh and does not
    // grow with the length of a body. Views returned earlier by head() end here.
    buffer_.clear();
    pos_ = 0;
    char chunk[kChunk];
    ssize_t got = 0;
    do {
      got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return got == 0 ? 0 : -1;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
  const auto n = std::min(size, buffered());
  std::memcpy(ptr, buffer_.data() + pos_, n);
  pos_ += n;
  return static_cast<ssize_t>(n);
}

// May send only part of the data and returns that count, leaving the rest to the caller. The loop
// covers a socket that poll called writable but that refuses the send after all. MSG_NOSIGNAL
// turns a closed peer into an error instead of a SIGPIPE that would end the process.
ssize_t Connection::write(const char* ptr, size_t size) {
  while (true) {
    if (!wait_for(POLLOUT, limits_.write_timeout)) return -1;
    const auto sent = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return sent;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
  }
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const { address_of(fd_, true, ip, port); }

void Connection::get_local_ip_and_port(std::string& ip, int& port) const { address_of(fd_, false, ip, port); }

// Takes what has arrived without blocking, as it runs on the thread that serves all waiting
// connections. False means that the peer closed or the socket failed, and callers then drop the
// connection.
bool Connection::take_available() {
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[kChunk];
  // The size is checked before each read, so the buffer can end up at most one chunk (16 KiB)
  // above the limit. The accept loop compares it with the limit again.
  while (buffer_.size() <= limits_.max_head_bytes) {
    const auto got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0) {
      return false;
    } else if (errno != EINTR) {
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }
  return true;
}

// The view reaches into buffer_ and starts at the first unread byte, so it holds only until the
// next read or take_available.
std::string_view Connection::head() const {
  return complete_head(std::string_view(buffer_).substr(pos_));
}

// Ends the traffic but keeps the descriptor open. A worker blocked in poll wakes up, and the
// number cannot be reused for another socket while that worker still uses it.
void Connection::shut_down() { ::shutdown(fd_, SHUT_RDWR); }

// Shared by the accept thread, the workers and whoever calls stop. The connections waiting for a
// head are not in here: they live in accept_loop and need no lock.
struct Listener {
  int fd = -1;
  int wake_fd = -1;
  std::uint16_t port = 0;
  Limits limits;
  Handlers handlers;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex join_mutex;
  std::once_flag stop_once;
  std::unique_ptr<httplib::ThreadPool> requests;
  std::unique_ptr<httplib::ThreadPool> streams;

  std::mutex mutex;                                         // guards the three below
  std::vector<std::shared_ptr<Connection>> returned;        // kept alive, back from a worker
  std::set<Connection*> serving;                            // on a worker now
  std::deque<std::shared_ptr<std::atomic<bool>>> stream_stops;  // open streams, oldest first
};

void ListenerDeleter::operator()(Listener* listener) const {
  if (!listener) return;
  // The threads hold references to the listener, so they must have ended before it is deleted.
  // call_once makes this harmless after an explicit stop.
  stop(*listener);
  delete listener;
}

namespace {

// Touched by the accept thread only. The deadline decides when the connection is dropped; since
// decides who gives up a place first. Connections with kept_alive set neither count against
// max_waiting nor get evicted.
struct Waiting {
  std::shared_ptr<Connection> conn;
  Clock::time_point deadline;
  bool started = false;      // a byte of the request has arrived
  bool kept_alive = false;   // given back after a served request
  Clock::time_point since;   // accepted, or given back
};

void wake(Listener& l) {
  // Each write adds 1 to the eventfd counter. A write can be refused only when the counter is
  // nearly at its maximum, and then the descriptor is readable already, so the result can be
  // ignored.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(l.wake_fd, &one, sizeof one);
}

void mark_serving(Listener& l, Connection& conn, bool serving) {
  std::lock_guard lock(l.mutex);
  if (!serving) {
    l.serving.erase(&conn);
    return;
  }
  l.serving.insert(&conn);
  // stop sets the flag before it takes the mutex and walks the set. So either it finds this
  // connection there, or the flag is seen here; a job that starts late cannot be missed.
  if (l.stopping) conn.shut_down();
}

void serve_request(Listener& l, std::shared_ptr<Connection> conn) {
  mark_serving(l, *conn, true);
  // A body that trickles in must not hold a worker for long.
  conn->set_read_deadline(Clock::now() + l.limits.body_deadline);
  const bool again = l.handlers.serve(*conn);
  // The deadline belongs to one request; left in place, it would cut short reads of the next one
  // on this connection.
  conn->set_read_deadline(std::nullopt);
  // Taken out of the set before it is given back, because the set holds bare pointers that are
  // good only while a worker keeps the connection alive.
  mark_serving(l, *conn, false);
  if (!again || l.stopping) return;  // the connection closes with its last handle
  {
    std::lock_guard lock(l.mutex);
    l.returned.push_back(std::move(conn));
  }
  wake(l);
}

void serve_stream(Listener& l, const std::shared_ptr<Connection>& conn, const std::shared_ptr<std::atomic<bool>>& stop) {
  mark_serving(l, *conn, true);
  // The stream may have been told to stop while it was still queued for a worker; then the handler
  // is not called at all.
  if (!stop->load()) l.handlers.serve_stream(*conn, *stop);
  mark_serving(l, *conn, false);
  std::lock_guard lock(l.mutex);
  const auto it = std::find(l.stream_stops.begin(), l.stream_stops.end(), stop);
  // hand_off may have removed this flag already when a newer stream pushed it out, so not finding
  // it is normal.
  if (it != l.stream_stops.end()) l.stream_stops.erase(it);
}

void hand_off(Listener& l, std::shared_ptr<Connection> conn) {
  if (!l.handlers.is_stream || !l.handlers.is_stream(conn->head())) {
    l.requests->enqueue([&l, conn = std::move(conn)] { serve_request(l, conn); });
    return;
  }
  // The flag is shared by the list and the job, so it stays valid for the worker after its entry
  // has left the list.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  bool ended_one = false;
  {
    std::lock_guard lock(l.mutex);
    l.stream_stops.push_back(stop);
    // The newest stream wins: an older one is most likely a page that is gone.
    while (l.stream_stops.size() > l.limits.max_streams) {
      l.stream_stops.front()->store(true);
      l.stream_stops.pop_front();
      ended_one = true;
    }
  }
  // Called after the lock is released, so that outside code does not run with l.mutex held.
  if (ended_one && l.handlers.wake_streams) l.handlers.wake_streams();
  l.streams->enqueue([&l, conn = std::move(conn), stop] { serve_stream(l, conn, stop); });
}

// Connections a worker gave back wait for their next request.
void take_returned(Listener& l, std::vector<Waiting>& waiting) {
  std::vector<std::shared_ptr<Connection>> back;
  {
    std::lock_guard lock(l.mutex);
    // The swap keeps the lock short, and it must be released before hand_off, which takes the same
    // mutex for a stream.
    back.swap(l.returned);
  }
  const auto now = Clock::now();
  for (auto& conn : back) {
    if (!conn->head().empty()) {
      hand_off(l, std::move(conn));  // the next request was already buffered
      continue;
    }
    const bool started = conn->buffered() > 0;
    // A connection with part of its next request buffered gets the head deadline; one with nothing
    // gets the idle deadline.
    waiting.push_back({std::move(conn), now + (started ? l.limits.head_deadline : l.limits.idle_deadline), started, true, now});
  }
}

std::size_t count_new(const std::vector<Waiting>& waiting) {
  return static_cast<std::size_t>(std::ranges::count(waiting, false, &Waiting::kept_alive));
}

// The new connection that has waited longest for its head, if any.
std::vector<Waiting>::iterator longest_waiting(std::vector<Waiting>& waiting) {
  auto longest = waiting.end();
  for (auto it = waiting.begin(); it != waiting.end(); ++it) {
    if (!it->kept_alive && (longest == waiting.end() || it->since < longest->since)) longest = it;
  }
  return longest;
}

// When the longest-waiting new connection may give up its place.
std::optional<Clock::time_point> first_evictable(const Listener& l, std::vector<Waiting>& waiting) {
  const auto longest = longest_waiting(waiting);
  if (longest == waiting.end()) return std::nullopt;
  return longest->since + l.limits.evictable_after;
}

// Whether a new connection may wait: there is room, or the new connection
// that has waited longest has waited long enough to give up its place.
bool make_room(Listener& l, std::vector<Waiting>& waiting, Clock::time_point now) {
  // Unlike has_room, this really evicts. With max_waiting at 2 and two new connections waiting,
  // the older one is erased, and so closed, only if it has waited for evictable_after.
  if (count_new(waiting) < l.limits.max_waiting) return true;
  const auto longest = longest_waiting(waiting);
  if (longest == waiting.end() || now - longest->since < l.limits.evictable_after) return false;
  waiting.erase(longest);
  return true;
}

// Accepts until the kernel's queue is empty, there is no room, or descriptors run out.
void accept_new(Listener& l, std::vector<Waiting>& waiting) {
  while (true) {
    const auto now = Clock::now();
    // Without room, the rest wait in the kernel's queue.
    if (!make_room(l, waiting, now)) return;
    const int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: give up the longest-waiting new connection, or pause.
        if (const auto longest = longest_waiting(waiting); longest != waiting.end()) {
          waiting.erase(longest);
          continue;
        }
        // The pending connection keeps the listening socket readable, so without the pause poll
        // would return at once and the loop would spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Connection>(fd, l.limits);
    // A client that sent its request with its connection is served at once.
    if (!conn->take_available()) continue;
    if (!conn->head().empty()) {
      hand_off(l, std::move(conn));
      continue;
    }
    // started is true from the beginning because the head deadline already runs from the moment of
    // acceptance; the first byte does not set a new one.
    waiting.push_back({std::move(conn), now + l.limits.head_deadline, true, false, now});
  }
}

// Asks the question of make_room without evicting. The loop uses it to decide whether to watch the
// listening socket, which would otherwise wake poll again and again for connections that cannot be
// taken.
bool has_room(const Listener& l, std::vector<Waiting>& waiting, Clock::time_point now) {
  if (count_new(waiting) < l.limits.max_waiting) return true;
  const auto evictable = first_evictable(l, waiting);
  return evictable && *evictable <= now;
}

int poll_timeout(const Listener& l, std::vector<Waiting>& waiting, bool room) {
  // With nobody waiting, no deadline can pass, so poll sleeps until a connection or a wake
  // arrives.
  if (waiting.empty()) return -1;
  const auto now = Clock::now();
  auto soonest = waiting.front().deadline;
  for (const auto& w : waiting) soonest = std::min(soonest, w.deadline);
  // Full: look again when a waiting connection may give up its place.
  if (!room) soonest = std::min(soonest, first_evictable(l, waiting).value_or(soonest));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - now).count();
  // The cast cuts off fractions, so 1 is added: 2.7 ms left becomes 3 and not 2, which would wake
  // the loop before the deadline. A deadline already past gives 0, and no wait lasts longer than a
  // minute.
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
}

void accept_loop(Listener& l) {
  std::vector<Waiting> waiting;
  std::vector<pollfd> fds;
  while (!l.stopping) {
    take_returned(l, waiting);
    const bool room = has_room(l, waiting, Clock::now());
    // Slot 0 is the listening socket, slot 1 the wake descriptor, and slot i + 2 belongs to
    // waiting[i]. The list must therefore not change between here and the loop that reads the
    // results.
    fds.assign({{l.fd, static_cast<short>(room ? POLLIN : 0), 0}, {l.wake_fd, POLLIN, 0}});
    for (const auto& w : waiting) fds.push_back({w.conn->socket(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), poll_timeout(l, waiting, room)) < 0 && errno != EINTR) break;
    if (l.stopping) break;
    if (fds[1].revents) {
      std::uint64_t count = 0;
      // Reading resets the counter to 0, so several wakes end in one pass. Unread, it would make
      // every following poll return at once.
      [[maybe_unused]] const auto read = ::read(l.wake_fd, &count, sizeof count);
    }
    const auto now = Clock::now();
    std::vector<Waiting> still;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      auto& w = waiting[i];
      if (fds[i + 2].revents) {
        // A connection that is not moved to still is destroyed, and so closed, when the old list
        // goes at the end of this pass.
        if (!w.conn->take_available()) continue;  // the peer left
        if (!w.conn->head().empty()) {
          hand_off(l, std::move(w.conn));
          continue;
        }
        // More bytes than a head may have, and still no blank line: dropped.
        if (w.conn->buffered() > l.limits.max_head_bytes) continue;
        if (!w.started && w.conn->buffered() > 0) {
          w.started = true;
          // The first byte replaces the long idle wait by the head deadline but never extends it:
          // with 2 s of idle time left and 10 s allowed for a head, 2 s remain.
          w.deadline = std::min(w.deadline, now + l.limits.head_deadline);
        }
      }
      if (w.deadline <= now) continue;  // too slow: dropped
      still.push_back(std::move(w));
    }
    waiting.swap(still);
    // Comes last because it appends to waiting, whose new entries have no slot in fds.
    if (fds[0].revents & POLLIN) accept_new(l, waiting);
  }
}

}  // namespace

// Tries ports upwards from the preferred one and returns null if none can be had. From 65534 with
// three attempts it tries 65534 and 65535 and stops at 65536; candidate is an int so that it does
// not wrap to 0.
ListenerHandle bind(std::uint16_t preferred_port, int attempts, Limits limits) {
  for (int i = 0; i < attempts; ++i) {
    const int candidate = preferred_port + i;
    if (candidate > 65535) break;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    // Lets a restarted application take its port back at once; a port that
    // another program listens on still refuses the bind.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(candidate));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      ListenerHandle listener(new Listener);
      listener->fd = fd;
      listener->port = static_cast<std::uint16_t>(candidate);
      listener->limits = limits;
      listener->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      // The handle owns the listening socket by now, so returning null closes it through the
      // deleter.
      if (listener->wake_fd < 0) return nullptr;
      return listener;
    }
    ::close(fd);
  }
  return nullptr;
}

std::uint16_t port(const Listener& listener) { return listener.port; }

int socket(const Listener& listener) { return listener.fd; }

// Handlers and pools are set before the accept thread starts, since that thread and the workers
// read them without a lock. To be called once per listener.
void run(Listener& l, Handlers handlers) {
  l.handlers = std::move(handlers);
  l.requests = std::make_unique<httplib::ThreadPool>(l.limits.request_workers);
  l.streams = std::make_unique<httplib::ThreadPool>(l.limits.max_streams);
  l.acceptor = std::thread([&l] { accept_loop(l); });
}

// Blocks until the accept loop ends, holding join_mutex so that two threads never join at the same
// time.
void wait(Listener& l) {
  std::lock_guard lock(l.join_mutex);
  if (l.acceptor.joinable()) l.acceptor.join();
}

void stop(Listener& l) {
  std::call_once(l.stop_once, [&l] {
    // The flag and the wake come before join_mutex is taken. A caller in wait holds that mutex
    // until the loop ends, so taking it first would block both.
    l.stopping = true;
    wake(l);
    {
      std::lock_guard lock(l.join_mutex);
      // A thread cannot join itself, so a call made from the accept thread skips the join.
      if (l.acceptor.joinable() && l.acceptor.get_id() != std::this_thread::get_id()) l.acceptor.join();
    }
    {
      std::lock_guard lock(l.mutex);
      for (const auto& stop : l.stream_stops) stop->store(true);
      // Cuts off workers that are blocked on a slow peer, so the pool shutdown below need not sit
      // out their timeouts.
      for (auto* conn : l.serving) conn->shut_down();
      l.returned.clear();
    }
    // Runs after the flags are set, so a stream that wakes up finds its own flag already true.
    if (l.handlers.wake_streams) l.handlers.wake_streams();
    // The pools finish their threads before the descriptors are closed, because a worker giving a
    // connection back still writes to wake_fd. Both are null if run was never called.
    if (l.requests) l.requests->shutdown();
    if (l.streams) l.streams->shutdown();
    ::close(l.fd);
    ::close(l.wake_fd);
  });
}

}  // namespace platform::shell::connections
