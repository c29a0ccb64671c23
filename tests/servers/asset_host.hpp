#pragma once
// A small asset host on a loopback port, for tests and benchmarks. It serves
// files from memory by path, with "Range: bytes=N-" answered 206 (416 past the
// end), and plays scripted troubles per path, one per request, in order:
// a status answer, a body cut short, a stall with the connection open, a
// damaged body, or an answer that ignores the range. Every request is recorded.
//
// Its own HTTP/1.1 over plain sockets, so a test can cut a body after any byte.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_servers {

struct HostReply {
  enum class Kind { Status, Truncate, Stall, Damaged, IgnoreRange };
  Kind kind = Kind::Status;
  int status = 503;            // Status
  std::size_t bytes = 0;       // Truncate, Stall: body bytes sent before closing or stalling
};

struct HostRequest {
  std::string path;
  std::optional<std::string> range;
};

class AssetHost {
 public:
  AssetHost();
  ~AssetHost();
  AssetHost(const AssetHost&) = delete;
  AssetHost& operator=(const AssetHost&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // Serves `body` at `path` ("/common/models/a.onnx").
  void put(const std::string& path, std::string body);
  // Troubles for the next requests of `path`; then it serves normally.
  void script(const std::string& path, std::vector<HostReply> replies);
  std::vector<HostRequest> requests() const;
  // Ends every stalled answer's wait (they then close).
  void release_stalls();

 private:
  void accept_loop();
  void serve(int fd);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stalls_released_ = false;
  std::map<std::string, std::shared_ptr<const std::string>> files_;
  std::map<std::string, std::deque<HostReply>> scripts_;
  std::vector<HostRequest> requests_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace test_servers
