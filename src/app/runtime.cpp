/*
 * Runs queued jobs on thread pools, four of which make up a Runtime. post appends a job under the
 * mutex and wakes one worker; workers take jobs from the front, so a pool with one thread runs
 * them in order. Once stop sets stopping, post refuses jobs and the workers leave after emptying
 * the queue.
 */
#include "app/runtime.hpp"

#include <algorithm>

#include "config/operation.hpp"

namespace app::runtime {

namespace {

void work(Pool& pool) {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(pool.mutex);
      pool.wake.wait(lock, [&] { return pool.stopping || !pool.queue.empty(); });
      if (pool.queue.empty()) return;
      job = std::move(pool.queue.front());
      pool.queue.pop_front();
    }
    // Runs without the mutex, so a job may itself post to this pool.
    job();
  }
}

}  // namespace

void start(Pool& pool, std::size_t threads) {
  std::lock_guard lock(pool.mutex);
  for (std::size_t i = 0; i < threads; ++i) pool.threads.emplace_back([&pool] { work(pool); });
}

bool post(Pool& pool, std::function<void()> job) {
  // The job works for what its poster works for: a command's blocking task
  // stays outside the operation in the slot, as the command does.
  auto marked = [outside = config::operation::is_outside_operation(), job = std::move(job)] {
    const config::operation::OutsideOperation mark(outside);
    job();
  };
  {
    std::lock_guard lock(pool.mutex);
    if (pool.stopping) return false;
    pool.queue.push_back(std::move(marked));
  }
  pool.wake.notify_one();
  return true;
}

void stop(Pool& pool) {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(pool.mutex);
    pool.stopping = true;
    // Taken out so that joining happens without the mutex, which the workers still need.
    threads.swap(pool.threads);
  }
  pool.wake.notify_all();
  for (auto& t : threads) {
    // A job that stops its own pool cannot join its own thread.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

void start(Runtime& runtime) {
  // hardware_concurrency may return 0. Four cores give 4 task and 8 blocking threads.
  const auto cores = std::max(2u, std::thread::hardware_concurrency());
  start(runtime.commands, 1);
  start(runtime.tasks, cores);
  start(runtime.blocking, std::max(8u, cores * 2));
  start(runtime.documents, 1);
}

void stop(Runtime& runtime) {
  stop(runtime.commands);
  // Stopped before blocking, so that tasks still draining can hand work to that pool.
  stop(runtime.tasks);
  stop(runtime.blocking);
  stop(runtime.documents);
}

error::AppError task_failed(std::string_view area, std::string_view cause) {
  return error::internal(std::string(area) + " task failed: " + std::string(cause));
}

}  // namespace app::runtime
