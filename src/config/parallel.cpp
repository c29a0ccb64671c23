#include "config/parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <limits>
#include <thread>

#include "config/cancel.hpp"
#include "config/operation.hpp"

namespace config::parallel {
namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::optional<std::size_t> parse_unsigned(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}


// The next item for a pool thread (by its number); none when it has no more.
using NextItem = std::function<std::optional<std::size_t>(std::size_t thread)>;

// Runs the items one thread is handed, in turn; stops before an item once
// cancelled, and once another thread failed: the pool fails anyway, and the
// items left (paid model requests, say) would only delay it.
error::Result<void> run_thread_items(std::size_t thread, const NextItem& next, std::size_t total,
                                     const std::function<error::Result<void>(std::size_t)>& item,
                                     std::atomic<std::size_t>& done, std::atomic<bool>& failed,
                                     const ProgressFn& progress) {
  for (;;) {
    const auto i = next(thread);
    if (!i) return {};
    if (config::cancel::is_cancelled()) return error::fail(error::internal("aborted: interrupted"));
    if (failed.load()) return {};
    auto outcome = item(*i);
    if (!outcome) {
      failed.store(true);
      return outcome;
    }
    std::size_t finished = done.fetch_add(1) + 1;
    if (progress) progress(static_cast<double>(finished) / static_cast<double>(total));
  }
}

// `threads` scoped threads run the items `next` hands each; the error of the
// lowest-numbered failing thread wins.
error::Result<void> run_pool(std::size_t threads, std::size_t items, const NextItem& next,
                             const std::function<error::Result<void>(std::size_t)>& item, const ProgressFn& progress) {
  std::vector<std::optional<error::Result<void>>> outcomes(threads);
  std::atomic<std::size_t> done{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> started;
  started.reserve(threads);

  const bool outside = config::operation::is_outside_operation();
  for (std::size_t t = 0; t < threads; ++t) {
    try {
      started.emplace_back([&, t] {
        const config::operation::OutsideOperation mark(outside);
        try {
          outcomes[t] = run_thread_items(t, next, items, item, done, failed, progress);
        } catch (...) {
          failed.store(true);
          outcomes[t] = error::fail(error::internal("worker panicked"));
        }
      });
    } catch (const std::exception& e) {
      // The system refused a thread: this one fails; the started ones are still joined.
      outcomes[t] = error::fail(error::internal(std::string("failed to start worker thread: ") + e.what()));
      failed.store(true);
      break;
    }
  }
  for (auto& t : started) t.join();

  for (auto& outcome : outcomes) {
    if (outcome && !*outcome) return std::move(*outcome);
  }
  // A cancel that landed while the last items ran must not pass as a finished
  // stage (with fallback results standing in for the items it cut short).
  if (config::cancel::is_cancelled()) return error::fail(error::internal("aborted: interrupted"));
  return {};
}

}  // namespace

std::size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

std::optional<std::size_t> parse_count(std::string_view text) {
  auto value = parse_unsigned(text);
  if (!value) return std::nullopt;
  return std::max<std::size_t>(*value, 1);
}

std::size_t env_usize(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  if (!value) return fallback;
  return parse_count(value).value_or(fallback);
}

std::size_t cpu_budget(std::size_t processors, std::optional<std::string_view> percent_text) {
  std::size_t percent = 90;
  if (percent_text) {
    if (auto parsed = parse_unsigned(*percent_text)) percent = std::clamp<std::size_t>(*parsed, 10, 100);
  }
  // To the nearest thread, not down: 90% of two cores must not leave one idle.
  return std::max<std::size_t>((processors * percent + 50) / 100, 1);
}

std::size_t budget_share(std::size_t budget, std::size_t at_once) {
  return std::max<std::size_t>(budget / std::max<std::size_t>(at_once, 1), 1);
}

std::vector<std::size_t> largest_first(std::span<const std::uint64_t> sizes) {
  std::vector<std::size_t> order(sizes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  return order;
}

std::size_t cpu_budget_threads() {
  const char* percent = std::getenv("BROLVEK_CPU_MAX_PERCENT");
  return cpu_budget(available_processors(), percent ? std::optional<std::string_view>(percent) : std::nullopt);
}

std::vector<Chunk> plan_chunks(std::size_t items, std::size_t workers) {
  std::vector<Chunk> chunks;
  if (items == 0) return chunks;
  std::size_t k = std::clamp<std::size_t>(workers, 1, items);
  std::size_t length = (items + k - 1) / k;
  for (std::size_t start = 0; start < items; start += length)
    chunks.push_back({start, std::min(length, items - start)});
  return chunks;
}

error::Result<void> for_each_chunked(std::size_t items, std::size_t workers,
                                     const std::function<error::Result<void>(std::size_t)>& item,
                                     const ProgressFn& progress) {
  if (items == 0) return {};
  const auto chunks = plan_chunks(items, workers);
  std::vector<std::size_t> taken(chunks.size(), 0);  // each thread's own count
  const NextItem next = [&](std::size_t t) -> std::optional<std::size_t> {
    if (taken[t] == chunks[t].length) return std::nullopt;
    return chunks[t].start + taken[t]++;
  };
  return run_pool(chunks.size(), items, next, item, progress);
}

error::Result<void> for_each_handed_out(std::size_t items, std::size_t workers,
                                        const std::function<error::Result<void>(std::size_t)>& item,
                                        const ProgressFn& progress) {
  if (items == 0) return {};
  std::atomic<std::size_t> handed{0};
  const NextItem next = [&](std::size_t) -> std::optional<std::size_t> {
    const auto i = handed.fetch_add(1);
    if (i >= items) return std::nullopt;
    return i;
  };
  return run_pool(std::clamp<std::size_t>(workers, 1, items), items, next, item, progress);
}

bool is_tolerated(const error::AppError& e) {
  // A cancelled call stops the stage: the job is being interrupted.
  return e.kind == error::ErrorKind::OpenAi && error::is_transient(e.llm.kind) &&
         e.llm.kind != error::LlmFailureKind::Cancelled;
}

error::Result<double> record_score_outcome(WorkerTally& tally, error::Result<double> result) {
  return record_outcome(tally, std::move(result), [] { return 0.5; });
}

std::optional<error::AppError> take_first_error(WorkerTally& tally) {
  std::lock_guard lock(tally.mutex);
  return std::exchange(tally.first_error, std::nullopt);
}

error::Result<void> first_tolerated_error(WorkerTally& tally) {
  if (tally.done.load() != 0) return {};
  if (auto e = take_first_error(tally)) return error::fail(std::move(*e));
  return {};
}

}  // namespace config::parallel
