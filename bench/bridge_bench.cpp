// Latency of the command bridge over loopback: 10,000 calls of a trivial
// command, and the time from emitting an event to reading it from the stream.
// Reports p50 and p99 in microseconds as counters.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/bridge.hpp"
#include "lib/commands.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 10000;

struct Running {
  lib::App app;
  lib::Registry registry;
  platform::shell::ServerHandle server;
  Running() {
    lib::runtime::start(app.runtime);
    lib::open_gate(app);
    lib::commands::register_all(registry);
    server = platform::shell::start(lib::bridge::routes(app, registry), platform::shell::kDefaultPort + 300);
  }
  ~Running() {
    server.reset();
    lib::runtime::stop(app.runtime);
  }
  httplib::Headers headers() const {
    const auto port = std::to_string(platform::shell::port(*server));
    return {{"Cookie", "brolvek_session=" + platform::shell::secret(*server)},
            {"X-Brolvek-Secret", platform::shell::page_secret(*server)},
            {"Origin", "http://127.0.0.1:" + port}};
  }
};

void report(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["calls"] = static_cast<double>(micros.size());
}

void BM_CommandRoundTrip(benchmark::State& state) {
  Running r;
  httplib::Client client("127.0.0.1", platform::shell::port(*r.server));
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const auto headers = r.headers();
  std::vector<double> micros;
  micros.reserve(kCalls);
  for (auto _ : state) {
    micros.clear();
    for (int i = 0; i < kCalls; ++i) {
      const auto begin = Clock::now();
      auto res = client.Post("/ipc/about_info", headers, "{}", "application/json");
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
      if (!res || res->status != 200) state.SkipWithError("call failed");
    }
  }
  report(state, micros);
}
BENCHMARK(BM_CommandRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_EventDelivery(benchmark::State& state) {
  Running r;
  std::mutex m;
  std::vector<Clock::time_point> seen;
  std::atomic<bool> open{false};
  std::thread reader([&] {
    httplib::Client client("127.0.0.1", platform::shell::port(*r.server));
    std::string buffer;
    client.Get("/events", r.headers(), [&](const char* data, std::size_t n) {
      open = true;
      buffer.append(data, n);
      std::size_t pos;
      while ((pos = buffer.find("\n\n")) != std::string::npos) {
        if (buffer.compare(0, 4, "id: ") == 0) {
          std::lock_guard lock(m);
          seen.push_back(Clock::now());
        }
        buffer.erase(0, pos + 2);
      }
      std::lock_guard lock(m);
      return seen.size() < static_cast<std::size_t>(kCalls);
    });
  });
  while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<double> micros;
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      const auto begin = Clock::now();
      lib::emit(r.app, "bench://tick", nlohmann::json{{"n", i}});
      // One event at a time, so each latency is measured alone.
      while (true) {
        std::lock_guard lock(m);
        if (seen.size() > static_cast<std::size_t>(i)) {
          micros.push_back(std::chrono::duration<double, std::micro>(seen[i] - begin).count());
          break;
        }
      }
    }
  }
  reader.join();
  report(state, micros);
}
BENCHMARK(BM_EventDelivery)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
