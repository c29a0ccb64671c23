#pragma once
// The command runtime: one thread for the synchronous commands (they run one
// at a time, never on the window's thread), a task pool for the asynchronous
// ones, a pool for the blocking work (files, network, child processes) that
// asynchronous commands hand off and wait for, and one thread of its own for
// work on large stored documents, which must keep its order (a draft's saves
// and its removal) without holding up the synchronous commands.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "error/error.hpp"

namespace app::runtime {

struct Pool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  bool stopping = false;
};

// Starts `threads` workers; idempotent only in the sense that a second call adds more.
void start(Pool& pool, std::size_t threads);
// Queues one job; false when the pool is stopping (the job is dropped).
bool post(Pool& pool, std::function<void()> job);
// Lets the queued jobs finish and joins the workers.
void stop(Pool& pool);

struct Runtime {
  Pool commands;  // exactly one thread
  Pool tasks;
  Pool blocking;
  Pool documents;  // exactly one thread
};

void start(Runtime& runtime);
void stop(Runtime& runtime);

// The text of a blocking task that did not complete: "<area> task failed: <cause>".
error::AppError task_failed(std::string_view area, std::string_view cause);

// Runs `work` (returning error::Result<T>) on `pool` and waits for it. A task
// that throws, or that the pool refuses, becomes an Internal error
// "<area> task failed: <cause>".
template <class F>
auto run_on(Pool& pool, std::string_view area, F work) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  const bool queued = post(pool, [promise, work = std::move(work)]() mutable {
    try {
      promise->set_value(work());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (!queued) return error::fail(task_failed(area, "the runtime is shutting down"));
  try {
    return future.get();
  } catch (const std::exception& e) {
    return error::fail(task_failed(area, e.what()));
  } catch (...) {
    return error::fail(task_failed(area, "unknown panic"));
  }
}

// `work` on the blocking pool (see run_on).
template <class F>
auto blocking(Runtime& runtime, std::string_view area, F work) -> std::invoke_result_t<F> {
  return run_on(runtime.blocking, area, std::move(work));
}

// `work` on the documents thread, after every document task queued before it (see run_on).
template <class F>
auto in_order(Runtime& runtime, std::string_view area, F work) -> std::invoke_result_t<F> {
  return run_on(runtime.documents, area, std::move(work));
}

}  // namespace app::runtime
