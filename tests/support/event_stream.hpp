#pragma once
// The event stream of a running brolvek executable, as its page reads it: a
// thread holds "GET /events" open and keeps every `{event, payload}` message
// in arrival order until the stream ends (the process stopped) or the
// reader is destroyed.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/app_client.hpp"

namespace test_support {

class EventStream {
 public:
  explicit EventStream(const AppClient& app) {
    client_ = std::make_unique<httplib::Client>("127.0.0.1", app.port);
    client_->set_read_timeout(std::chrono::seconds(60));
    headers_ = app.session();
    thread_ = std::thread([this] { read(); });
  }
  ~EventStream() {
    stop_ = true;
    client_->stop();
    if (thread_.joinable()) thread_.join();
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // True once the server greeted the stream: events emitted from now on arrive.
  bool wait_connected(std::chrono::seconds limit) const {
    return poll_until([&] { return connected_.load(); }, limit);
  }

  std::vector<nlohmann::json> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The payloads of the named event, in order.
  std::vector<nlohmann::json> payloads(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events())
      if (e.value("event", "") == name) out.push_back(e["payload"]);
    return out;
  }

  static bool poll_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  void read() {
    client_->Get("/events", headers_, [this](const char* data, std::size_t n) {
      if (stop_) return false;
      buffer_.append(data, n);
      connected_ = connected_ || buffer_.find(": connected") != std::string::npos;
      take_messages();
      return !stop_.load();
    });
  }

  // Messages end with an empty line; their "data:" lines join with newlines.
  void take_messages() {
    std::size_t end;
    while ((end = buffer_.find("\n\n")) != std::string::npos) {
      std::string message = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      std::string data;
      std::size_t pos = 0;
      while (pos <= message.size()) {
        auto line_end = message.find('\n', pos);
        if (line_end == std::string::npos) line_end = message.size();
        const auto line = message.substr(pos, line_end - pos);
        if (line.starts_with("data: ")) data += (data.empty() ? "" : "\n") + line.substr(6);
        pos = line_end + 1;
      }
      if (data.empty()) continue;
      auto parsed = nlohmann::json::parse(data, nullptr, false);
      if (parsed.is_discarded()) continue;
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(parsed));
    }
  }

  std::unique_ptr<httplib::Client> client_;
  httplib::Headers headers_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::string buffer_;
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> events_;
  std::thread thread_;
};

}  // namespace test_support
