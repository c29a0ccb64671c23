// Latency of the command bridge over loopback: 10,000 calls of a trivial
// command, the time from emitting an event to reading it from the stream,
// cheap commands called while 10 MB clip drafts are saved one after another,
// the time to read back drafts of many object keys, cheap commands while
// drafts are read and saved, cheap commands on new connections while a
// hundred others trickle their request heads a byte at a time, and cheap
// commands while a video with thousands of filmstrip stills and gigabytes of
// clips and caches is deleted.
// Reports p50 and p99 in microseconds (or milliseconds) as counters.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "config/artifacts.hpp"
#include "db/db.hpp"
#include <fcntl.h>
#include <unistd.h>
#include "main/bridge.hpp"
#include "main/commands.hpp"
#include "support/loopback.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 10000;

struct Running {
  app::App app;
  app::Registry registry;
  platform::shell::ServerHandle server;
  Running() {
    app::runtime::start(app.runtime);
    app::open_gate(app);
    start::commands::register_all(registry);
    server = platform::shell::start(start::bridge::routes(app, registry), platform::shell::kDefaultPort + 300);
  }
  ~Running() {
    server.reset();
    app::runtime::stop(app.runtime);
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
      app::emit(r.app, "bench://tick", nlohmann::json{{"n", i}});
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

// The bridge over a database in a folder of its own, with one clip "c" to
// keep drafts of; both go at the end.
struct DraftServer {
  std::filesystem::path dir;
  Running r;
  bool ready = false;
  DraftServer() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brolvek-bridge-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    auto opened = db::Db::open(dir / "brolvek.db");
    if (!opened) return;
    r.app.db.emplace(std::move(*opened));
    ready = r.app.db->lock()
                .exec_batch("INSERT INTO video (id, title, source_type, source_path) VALUES ('v', 'V', 'file', '/v.mp4');"
                            "INSERT INTO job (id, video_id, kind) VALUES ('j', 'v', 'transcribe');"
                            "INSERT INTO clip (id, video_id, job_id, title, description, score, segments) VALUES "
                            "('c', 'v', 'j', 'C', '', 0.5, '[]');")
                .has_value();
  }
  ~DraftServer() {
    r.app.db.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

void BM_CheapCommandsWhileDraftsAreSaved(benchmark::State& state) {
  double p99 = 0;
  {
    DraftServer server;
    auto& r = server.r;
    if (!server.ready) {
      state.SkipWithError("no database");
      return;
    }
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
    // Headers and body go out in two writes: without this every call waits out a delayed acknowledgement.
    client.set_tcp_nodelay(true);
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
  }
}
BENCHMARK(BM_CheapCommandsWhileDraftsAreSaved)->Iterations(1)->Unit(benchmark::kMillisecond);

// A draft object of `keys` keys, as a document with many named parts is.
std::string keyed_draft(std::size_t keys) {
  std::string out = "{";
  for (std::size_t i = 0; i < keys; ++i) {
    if (i > 0) out += ',';
    out += "\"key" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return out + "}";
}

// The time to read back a stored draft: an object of range(0) keys, or (0)
// the 16 MiB draft of many small objects.
void BM_DraftRead(benchmark::State& state) {
  {
    DraftServer server;
    auto& r = server.r;
    if (!server.ready) {
      state.SkipWithError("no database");
      return;
    }
    const auto keys = static_cast<std::size_t>(state.range(0));
    const auto draft = keys > 0 ? keyed_draft(keys) : large_draft(16 * 1024 * 1024 - 256);
    httplib::Client client("127.0.0.1", platform::shell::port(*r.server));
    client.set_read_timeout(std::chrono::seconds(120));
    const auto headers = r.headers();
    auto saved = client.Post("/ipc/save_clip_draft", headers, R"({"clipId":"c","draft":)" + draft + "}", "application/json");
    if (!saved || saved->status != 200) state.SkipWithError("the draft was not saved");
    std::vector<double> millis;
    for (auto _ : state) {
      const auto begin = Clock::now();
      auto res = client.Post("/ipc/get_clip_draft", headers, R"({"clipId":"c"})", "application/json");
      millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      if (!res || res->status != 200 || res->body.size() < draft.size()) state.SkipWithError("the draft did not come back");
    }
    std::sort(millis.begin(), millis.end());
    state.counters["median_ms"] = millis[millis.size() / 2];
    state.counters["bytes"] = static_cast<double>(draft.size());
  }
}
BENCHMARK(BM_DraftRead)->Arg(10'000)->Arg(60'000)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond);

// The p50, p99 and worst of calls of a cheap `command` made every 5 ms for
// `seconds`, from new connections (`fresh`) or one kept-alive one.
struct Latencies {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t calls = 0;
  bool failed = false;
};
Latencies cheap_calls(const Running& r, const std::string& command, std::chrono::seconds seconds, bool fresh) {
  std::vector<double> millis;
  Latencies out;
  httplib::Client kept("127.0.0.1", platform::shell::port(*r.server));
  kept.set_keep_alive(true);
  kept.set_tcp_nodelay(true);
  const auto headers = r.headers();
  const auto end = Clock::now() + seconds;
  while (Clock::now() < end) {
    const auto begin = Clock::now();
    httplib::Client once("127.0.0.1", platform::shell::port(*r.server));
    once.set_tcp_nodelay(true);
    once.set_read_timeout(std::chrono::seconds(30));
    auto res = (fresh ? once : kept).Post("/ipc/" + command, headers, "{}", "application/json");
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    if (!res || res->status != 200) out.failed = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::sort(millis.begin(), millis.end());
  out.p50 = millis[millis.size() / 2];
  out.p99 = millis[millis.size() * 99 / 100];
  out.max = millis.back();
  out.calls = millis.size();
  return out;
}

void report_latencies(benchmark::State& state, const Latencies& l) {
  if (l.failed) state.SkipWithError("a call failed");
  state.counters["p50_ms"] = l.p50;
  state.counters["p99_ms"] = l.p99;
  state.counters["max_ms"] = l.max;
  state.counters["calls"] = static_cast<double>(l.calls);
}

// Cheap commands while a 60,000-key draft is read and a 10 MB one saved, over and over.
void BM_CheapCommandsWhileDraftsAreReadAndSaved(benchmark::State& state) {
  {
    DraftServer server;
    auto& r = server.r;
    if (!server.ready) {
      state.SkipWithError("no database");
      return;
    }
    (void)r.app.db->lock().exec_batch(
        "INSERT INTO clip (id, video_id, job_id, title, description, score, segments) VALUES "
        "('d', 'v', 'j', 'D', '', 0.5, '[]');");
    const auto headers = r.headers();
    httplib::Client setup("127.0.0.1", platform::shell::port(*r.server));
    setup.set_read_timeout(std::chrono::seconds(120));
    setup.Post("/ipc/save_clip_draft", headers, R"({"clipId":"d","draft":)" + keyed_draft(60'000) + "}", "application/json");
    const auto big = R"({"clipId":"c","draft":)" + large_draft(10 * 1024 * 1024) + "}";
    std::atomic<bool> busy{true};
    std::atomic<int> failed{0};
    std::thread reader([&] {
      httplib::Client client("127.0.0.1", platform::shell::port(*r.server));
      client.set_read_timeout(std::chrono::seconds(120));
      while (busy) {
        auto res = client.Post("/ipc/get_clip_draft", headers, R"({"clipId":"d"})", "application/json");
        if (!res || res->status != 200) ++failed;
      }
    });
    std::thread saver([&] {
      httplib::Client client("127.0.0.1", platform::shell::port(*r.server));
      client.set_read_timeout(std::chrono::seconds(120));
      while (busy) {
        auto res = client.Post("/ipc/save_clip_draft", headers, big, "application/json");
        if (!res || res->status != 200) ++failed;
      }
    });
    Latencies l;
    for (auto _ : state) l = cheap_calls(r, "count_videos", std::chrono::seconds(10), false);
    busy = false;
    reader.join();
    saver.join();
    if (failed > 0) state.SkipWithError("a draft call failed");
    report_latencies(state, l);
  }
}
BENCHMARK(BM_CheapCommandsWhileDraftsAreReadAndSaved)->Iterations(1)->Unit(benchmark::kMillisecond);

// Cheap commands, each on a new connection, while 100 other connections send
// one header byte every 0.5 s, reconnecting when dropped.
void BM_CheapCommandsUnderSlowHeaders(benchmark::State& state) {
  Running r;
  const auto port = platform::shell::port(*r.server);
  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: " +
                           std::string(2000, 'a');
  std::vector<int> slow(100, -1);
  std::vector<std::size_t> sent(slow.size(), 0);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (std::size_t i = 0; i < slow.size(); ++i) {
        if (slow[i] < 0 || sent[i] >= head.size() || ::send(slow[i], &head[sent[i]], 1, MSG_NOSIGNAL) != 1) {
          if (slow[i] >= 0) ::close(slow[i]);
          slow[i] = test_support::connect_loopback(port);
          sent[i] = 0;
          continue;
        }
        ++sent[i];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Latencies l;
  for (auto _ : state) l = cheap_calls(r, "about_info", std::chrono::seconds(20), true);
  done = true;
  trickle.join();
  for (const int fd : slow) if (fd >= 0) ::close(fd);
  report_latencies(state, l);
}
BENCHMARK(BM_CheapCommandsUnderSlowHeaders)->Iterations(1)->Unit(benchmark::kMillisecond);


// A file of `bytes` bytes whose blocks are allocated, as a rendered one's are.
bool allocated_file(const std::filesystem::path& path, off_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool made = ::posix_fallocate(fd, 0, bytes) == 0;
  ::close(fd);
  return made;
}

// What a two-hour video leaves on disk: the filmstrip stills of several
// steps, a hundred rendered clips of 20 MB, a 1.5 GB preview and its analyses.
bool long_video_files(const std::filesystem::path& data, const std::string& id) {
  namespace fs = std::filesystem;
  const auto strips = data / "cache" / "filmstrips" / id;
  const auto clips = data / "clips" / id;
  const auto artifacts = config::artifacts::root() / id / "jobs" / "j";
  for (const auto& dir : {strips, clips, artifacts, data / "cache" / "proxies"}) fs::create_directories(dir);
  for (int step = 1, frames = 7200; step <= 64; step *= 2, frames /= 2)
    for (int i = 0; i < frames; ++i) std::ofstream(strips / ("f_" + std::to_string(step * 1000) + "_" + std::to_string(i) + ".jpg")) << std::string(3000, 'j');
  for (int i = 0; i < 100; ++i)
    if (!allocated_file(clips / ("c" + std::to_string(i) + ".mp4"), 20 << 20)) return false;
  for (const char* name : {"transcript.json", "shots.json", "faces.json", "plan.json"}) std::ofstream(artifacts / name) << "{}";
  return allocated_file(data / "cache" / "proxies" / (id + ".mp4"), off_t(1500) << 20);
}

// Cheap commands on the command thread while a long video is deleted, with
// the deletion's own time.
void BM_CheapCommandsWhileAVideoIsDeleted(benchmark::State& state) {
  DraftServer server;
  auto& r = server.r;
  r.app.data_dir = server.dir;
  config::artifacts::set_root(server.dir / "artifacts");
  if (!server.ready || !long_video_files(server.dir, "v")) {
    state.SkipWithError("no fixture");
    return;
  }
  ::sync();
  const auto headers = r.headers();
  std::atomic<bool> deleting{true};
  double delete_ms = 0;
  bool deleted = false;
  std::vector<double> millis;
  for (auto _ : state) {
    std::thread remover([&] {
      httplib::Client client("127.0.0.1", platform::shell::port(*r.server));
      client.set_read_timeout(std::chrono::seconds(120));
      const auto begin = Clock::now();
      auto res = client.Post("/ipc/delete_video", headers, R"({"videoId":"v"})", "application/json");
      delete_ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
      deleted = res && res->status == 200 && !std::filesystem::exists(server.dir / "cache" / "filmstrips" / "v");
      deleting = false;
    });
    httplib::Client client("127.0.0.1", platform::shell::port(*r.server));
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    client.set_read_timeout(std::chrono::seconds(120));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    while (deleting) {
      const auto begin = Clock::now();
      auto res = client.Post("/ipc/count_videos", headers, "{}", "application/json");
      millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      if (!res || res->status != 200) state.SkipWithError("call failed");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    remover.join();
  }
  // The same calls with nothing else going on.
  std::vector<double> idle;
  httplib::Client client("127.0.0.1", platform::shell::port(*r.server));
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  for (int i = 0; i < 50; ++i) {
    const auto begin = Clock::now();
    auto res = client.Post("/ipc/count_videos", headers, "{}", "application/json");
    idle.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    if (!res || res->status != 200) state.SkipWithError("call failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::sort(idle.begin(), idle.end());
  if (!deleted || millis.empty()) {
    state.SkipWithError("the video was not deleted");
    return;
  }
  std::sort(millis.begin(), millis.end());
  state.counters["delete_ms"] = delete_ms;
  state.counters["p50_ms"] = millis[millis.size() / 2];
  state.counters["max_ms"] = millis.back();
  state.counters["calls"] = static_cast<double>(millis.size());
  state.counters["idle_p50_ms"] = idle[idle.size() / 2];
}
BENCHMARK(BM_CheapCommandsWhileAVideoIsDeleted)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
