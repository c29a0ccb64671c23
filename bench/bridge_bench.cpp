// Latency of the command bridge over loopback: 10,000 calls of a trivial
// command, the time from emitting an event to reading it from the stream, and
// cheap commands called while 10 MB clip drafts are saved one after another.
// Reports p50 and p99 in microseconds as counters.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "db/db.hpp"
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

// A clip editor's draft of about `bytes` bytes: many small objects, as an
// editor's tracks and words are.
std::string large_draft(std::size_t bytes) {
  std::string out = R"({"v":1,"words":[)";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    out += R"({"text":"word)" + std::to_string(i) + R"(","start_ms":)" + std::to_string(i * 250) +
           R"(,"end_ms":)" + std::to_string(i * 250 + 200) + R"(,"speaker":"S1","hidden":false})";
  }
  return out + "]}";
}

void BM_CheapCommandsWhileDraftsAreSaved(benchmark::State& state) {
  char pattern[] = "/tmp/brolvek-bridge-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  double p99 = 0;
  {
    Running r;
    auto opened = db::Db::open(dir / "brolvek.db");
    if (!opened) {
      state.SkipWithError("no database");
      return;
    }
    r.app.db.emplace(std::move(*opened));
    (void)r.app.db->lock().exec_batch(
        "INSERT INTO video (id, title, source_type, source_path) VALUES ('v', 'V', 'file', '/v.mp4');"
        "INSERT INTO job (id, video_id, kind) VALUES ('j', 'v', 'transcribe');"
        "INSERT INTO clip (id, video_id, job_id, title, description, score, segments) VALUES "
        "('c', 'v', 'j', 'C', '', 0.5, '[]');");
    const auto body = R"({"clipId":"c","draft":)" + large_draft(10 * 1024 * 1024) + "}";
    const auto headers = r.headers();
    std::atomic<bool> saving{true};
    std::atomic<int> saved{0}, failed{0};
    std::thread saver([&] {
      httplib::Client client("127.0.0.1", platform::shell::port(*r.server));
      client.set_read_timeout(std::chrono::seconds(60));
      while (saving) {
        auto res = client.Post("/ipc/save_clip_draft", headers, body, "application/json");
        (res && res->status == 200 ? saved : failed)++;
      }
    });
    httplib::Client client("127.0.0.1", platform::shell::port(*r.server));
    client.set_keep_alive(true);
    std::vector<double> micros;
    for (auto _ : state) {
      // Cheap commands on the command thread, for as long as five drafts take to save.
      while (saved < 5 && failed == 0) {
        const auto begin = Clock::now();
        auto res = client.Post("/ipc/count_videos", headers, "{}", "application/json");
        micros.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        if (!res || res->status != 200) state.SkipWithError("call failed");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    saving = false;
    saver.join();
    if (failed > 0) state.SkipWithError("a draft was not saved");
    std::sort(micros.begin(), micros.end());
    state.counters["p50_ms"] = micros[micros.size() / 2];
    p99 = micros[micros.size() * 99 / 100];
    state.counters["p99_ms"] = p99;
    state.counters["max_ms"] = micros.back();
    state.counters["calls"] = static_cast<double>(micros.size());
    state.counters["drafts"] = saved.load();
    r.app.db.reset();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CheapCommandsWhileDraftsAreSaved)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
