// Starting a tool from a process the size of the application during a run
// (a few hundred megabytes resident, dozens of threads): how long the
// starting thread takes, and how long a thread of the same process that
// writes to its memory meanwhile is held up. A command at normal priority is
// vforked; one at idle priority is forked, which copies the page tables.
//   build/bench/spawn_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/process_group.hpp"

namespace {

namespace pg = platform::process_group;
using Clock = std::chrono::steady_clock;

// Memory resident in this process, written once so each page is there.
std::vector<char>& ballast() {
  static std::vector<char> memory = [] {
    std::vector<char> m(400u << 20);
    std::memset(m.data(), 1, m.size());
    return m;
  }();
  return memory;
}

// Threads that sleep, as most of the application's do between runs of work.
struct IdleThreads {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  explicit IdleThreads(int n) {
    for (int i = 0; i < n; ++i)
      threads.emplace_back([this] {
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      });
  }
  ~IdleThreads() {
    stop = true;
    for (auto& t : threads) t.join();
  }
};

// A thread that writes one byte of each page of the ballast in turn, as a
// busy thread of the application does; the longest wait between two writes.
struct Writer {
  std::atomic<bool> stop{false};
  std::atomic<double> longest_ms{0};
  std::thread thread;
  Writer() {
    thread = std::thread([this] {
      auto& m = ballast();
      std::size_t at = 0;
      auto last = Clock::now();
      while (!stop) {
        m[at] = static_cast<char>(m[at] + 1);
        at = (at + 4096) % m.size();
        const auto now = Clock::now();
        const double ms = std::chrono::duration<double, std::milli>(now - last).count();
        if (ms > longest_ms) longest_ms = ms;
        last = now;
      }
    });
  }
  ~Writer() {
    stop = true;
    thread.join();
  }
};

void BM_StartTool(benchmark::State& state) {
  const bool idle = state.range(0) != 0;
  ballast();
  IdleThreads idle_threads(60);
  Writer writer;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double started_ms = 0;
  for (auto _ : state) {
    auto cmd = pg::command("/bin/true");
    cmd.idle_priority = idle;
    const auto before = Clock::now();
    auto group = pg::spawn(cmd);
    started_ms += std::chrono::duration<double, std::milli>(Clock::now() - before).count();
    if (!group) {
      state.SkipWithError("spawn failed");
      return;
    }
    (void)pg::reap(group->pid);
  }
  state.counters["start_ms"] = started_ms / static_cast<double>(state.iterations());
  state.counters["writer_longest_wait_ms"] = writer.longest_ms.load();
}
BENCHMARK(BM_StartTool)->ArgName("idle")->Arg(0)->Arg(1)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
