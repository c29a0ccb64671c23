#pragma once
// Worker pools for stages that split their work into independent items (detect
// windows, edit moments, render clips), the tally that lets language-model
// stages tolerate transient model failures item by item, and the sizing helpers:
// the CPU thread budget and numeric environment overrides.
//
// A pool cuts the items into contiguous chunks and runs one thread per chunk
// (the render's pool hands them out in order as its threads come free),
// checks cancellation before every item, reports progress as done / total and
// returns the results in item order; the error of the lowest-numbered failing
// chunk wins. The first error that reaches the pool (one the stage does not
// tolerate) stops every chunk before its next item. A cancel that arrives
// while the last items run still fails the pool with "aborted: interrupted".
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "error/try.hpp"

namespace config::parallel {

// Called from worker threads with done / total; must accept concurrent calls.
using ProgressFn = std::function<void(double)>;

// The variable's value as a trimmed decimal count ("+" allowed, 0 counts as 1);
// the default when unset, empty, negative, non-numeric or too large.
std::size_t env_usize(const char* name, std::size_t fallback);

// Parses a count the way env_usize does; none when unreadable.
std::optional<std::size_t> parse_count(std::string_view text);

// Threads CPU-heavy work may use: processors × BROLVEK_CPU_MAX_PERCENT (10..100,
// default 90) / 100 rounded to the nearest thread (halves up), at least 1:
// 2 processors give 2, 8 give 7. What the budget leaves free for the
// interface comes from the run's lower priority (pipeline::runner), not
// from an idle core.
std::size_t cpu_budget_threads();
// The processors this process may run on (its affinity), at least 1.
std::size_t available_processors();
// The same rule for a given processor count and percentage text (none = unset).
std::size_t cpu_budget(std::size_t processors, std::optional<std::string_view> percent);
// The threads each of `at_once` tools running side by side may use so that
// together they keep to `budget`: its share rounded down, at least 1 (7 for
// 5 decoders gives 1 each, for 2 gives 3).
std::size_t budget_share(std::size_t budget, std::size_t at_once);

// One contiguous run of items: [start, start + length).
struct Chunk {
  std::size_t start = 0;
  std::size_t length = 0;
  bool operator==(const Chunk&) const = default;
};

// k = workers clamped to 1..items; chunk length ceil(items / k); the last chunk
// holds the rest, so there may be fewer than k chunks (9 items, 4 workers: 3 × 3).
std::vector<Chunk> plan_chunks(std::size_t items, std::size_t workers);

// The pool itself: calls item(i) for every index, chunk by chunk on scoped
// threads, after checking cancellation before each one. An error ends its chunk
// and keeps the other chunks from starting another item; the first error in
// chunk order is returned. A throwing item becomes "worker panicked".
error::Result<void> for_each_chunked(std::size_t items, std::size_t workers,
                                     const std::function<error::Result<void>(std::size_t)>& item,
                                     const ProgressFn& progress);

// The same pool with the items handed out in order as threads come free (at
// most `workers` threads, one an item), so one slow item holds up no other;
// the error of the lowest-numbered failing thread wins.
error::Result<void> for_each_handed_out(std::size_t items, std::size_t workers,
                                        const std::function<error::Result<void>(std::size_t)>& item,
                                        const ProgressFn& progress);

// Runs fn(i) -> Result<Out> on the pool and returns the outputs in item order.
template <class Out, class Fn>
error::Result<std::vector<Out>> map_items(std::size_t items, std::size_t workers, Fn fn, const ProgressFn& progress) {
  std::vector<std::optional<Out>> slots(items);
  BROLVEK_TRY_VOID(for_each_chunked(
      items, workers,
      [&](std::size_t i) -> error::Result<void> {
        BROLVEK_TRY(out, fn(i));
        slots[i] = std::move(*out);  // each index belongs to one thread
        return {};
      },
      progress));
  std::vector<Out> results;
  results.reserve(items);
  for (auto& slot : slots) results.push_back(std::move(*slot));
  return results;
}

// ---- Pieces handed out as workers become free ----

namespace detail {

template <class Out>
using Indexed = std::vector<std::pair<std::size_t, Out>>;

// Runs `worker()` on `workers` scoped threads and merges what they did into
// piece order; the first failing worker in spawn order wins, and a worker
// that throws fails with `panic`.
template <class Out, class Worker>
error::Result<std::vector<Out>> gather_workers(std::size_t workers, Worker worker, const error::AppError& panic) {
  std::vector<error::Result<Indexed<Out>>> results(workers);
  {
    std::vector<std::jthread> threads;
    for (auto& slot : results)
      threads.emplace_back([&worker, &panic, &slot] {
        try {
          slot = worker();
        } catch (...) {
          slot = error::fail(panic);
        }
      });
  }
  Indexed<Out> all;
  for (auto& r : results) {
    if (!r) return error::fail(std::move(r.error()));
    for (auto& piece : *r) all.push_back(std::move(piece));
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Out> out;
  out.reserve(all.size());
  for (auto& piece : all) out.push_back(std::move(piece.second));
  return out;
}

}  // namespace detail

namespace detail {

// The worker loop of the piece pools: the k-th piece handed out is `piece_at(k)`.
template <class Out, class Open, class Run, class PieceAt>
error::Result<std::vector<Out>> hand_out_pieces(std::size_t pieces, std::size_t workers, Open open, Run run,
                                                PieceAt piece_at, const error::AppError& panic) {
  std::atomic<std::size_t> next{0};
  auto worker = [&]() -> error::Result<Indexed<Out>> {
    BROLVEK_TRY(session, open());
    Indexed<Out> done;
    for (;;) {
      const auto taken = next.fetch_add(1);
      if (taken >= pieces) return done;
      const std::size_t index = piece_at(taken);
      BROLVEK_TRY(out, run(*session, index));
      done.emplace_back(index, std::move(*out));
    }
  };
  return gather_workers<Out>(std::min(workers, pieces), worker, panic);
}

}  // namespace detail

// `workers` scoped threads (at most one a piece) each open their own session
// with `open()` (a model, say) and then take the next piece index from a
// shared counter until none is left, so one slow piece holds up no other.
// `run(session, index)` gives a piece's result. The results come back in
// piece order; a failure ends its worker, and the first failing worker in
// spawn order wins. A worker that throws fails with `panic`.
template <class Out, class Open, class Run>
error::Result<std::vector<Out>> run_piece_workers(std::size_t pieces, std::size_t workers, Open open, Run run,
                                                  const error::AppError& panic) {
  return detail::hand_out_pieces<Out>(pieces, workers, open, run, [](std::size_t k) { return k; }, panic);
}

// Piece indexes from the largest size to the smallest, equal sizes in index order.
std::vector<std::size_t> largest_first(std::span<const std::uint64_t> sizes);

// The same pool with the pieces handed out largest first (`sizes` holds each
// piece's work): the pieces left for the end are the short ones, so no long
// piece runs alone while the other workers wait. The results still come back
// in piece order.
template <class Out, class Open, class Run>
error::Result<std::vector<Out>> run_piece_workers_largest_first(std::span<const std::uint64_t> sizes,
                                                                std::size_t workers, Open open, Run run,
                                                                const error::AppError& panic) {
  const auto order = largest_first(sizes);
  return detail::hand_out_pieces<Out>(order.size(), workers, open, run, [&order](std::size_t k) { return order[k]; },
                                      panic);
}

// The same for pieces whose number is not known beforehand: `take()` gives
// the next piece (none when there are no more, or an error), called by one
// worker at a time, so it may read a file in order. A worker opens its
// session with `open()` when it has taken its first piece, so a short input
// loads no more sessions than it has pieces. The first failure (in taking,
// opening or running) stops every worker from taking more.
template <class Out, class Open, class Take, class Run>
error::Result<std::vector<Out>> run_queue_workers(std::size_t workers, Open open, Take take, Run run,
                                                  const error::AppError& panic) {
  std::mutex mutex;
  std::size_t taken = 0;
  bool stopped = false;
  auto stop = [&] {
    std::lock_guard lock(mutex);
    stopped = true;
  };
  auto worker = [&]() -> error::Result<detail::Indexed<Out>> {
    using Session = std::decay_t<decltype(*open())>;
    std::optional<Session> session;
    detail::Indexed<Out> done;
    for (;;) {
      std::size_t index = 0;
      std::decay_t<decltype(**take())> piece;
      {
        std::lock_guard lock(mutex);
        if (stopped) return done;
        auto next = take();
        if (!next || !*next) stopped = true;
        if (!next) return error::fail(std::move(next.error()));
        if (!*next) return done;
        piece = std::move(**next);
        index = taken++;
      }
      if (!session) {
        auto opened = open();
        if (!opened) {
          stop();
          return error::fail(std::move(opened.error()));
        }
        session.emplace(std::move(*opened));
      }
      auto out = run(*session, std::move(piece));
      if (!out) {
        stop();
        return error::fail(std::move(out.error()));
      }
      done.emplace_back(index, std::move(*out));
    }
  };
  return detail::gather_workers<Out>(std::max<std::size_t>(workers, 1), worker, panic);
}

// ---- Tolerated model failures ----

// Shared by the workers of one stage run.
struct WorkerTally {
  std::atomic<std::size_t> done{0};
  std::atomic<std::size_t> failed{0};
  std::mutex mutex;
  std::optional<error::AppError> first_error;
};

// A transient model failure an item may fall back from: an OpenAi error of kind
// RateLimited, ServerTrouble, Truncated, StreamEnded or Unreachable. A cancelled
// call is never tolerated: the stage stops as interrupted.
bool is_tolerated(const error::AppError& e);

// Which failures an item may fall back from; `is_tolerated` unless a stage says more.
using ToleratedFn = bool (*)(const error::AppError&);

// The common sink: success counts as done; a tolerated failure counts as failed,
// is kept if it is the first, and gives `fallback()`; anything else passes through.
template <class T, class Fallback>
error::Result<T> record_outcome(WorkerTally& tally, error::Result<T> result, Fallback fallback,
                                ToleratedFn tolerated = is_tolerated) {
  if (result) {
    tally.done.fetch_add(1);
    return result;
  }
  if (!tolerated(result.error())) return result;
  tally.failed.fetch_add(1);
  {
    std::lock_guard lock(tally.mutex);
    if (!tally.first_error) tally.first_error = std::move(result.error());
  }
  return fallback();
}

// Detect: a failed window contributes no candidates.
template <class Candidate>
error::Result<std::vector<Candidate>> record_detect_outcome(WorkerTally& tally,
                                                             error::Result<std::vector<Candidate>> result,
                                                             ToleratedFn tolerated = is_tolerated) {
  return record_outcome(tally, std::move(result), [] { return std::vector<Candidate>{}; }, tolerated);
}

// Edit: a failed moment falls back to its plain cut.
template <class Edited, class PlainCut>
error::Result<Edited> record_edit_outcome(WorkerTally& tally, error::Result<Edited> result, PlainCut plain_cut) {
  return record_outcome(tally, std::move(result), std::move(plain_cut));
}

// Score: a clip the judge did not answer for scores neutral.
error::Result<double> record_score_outcome(WorkerTally& tally, error::Result<double> result);

// After the pool: when no item succeeded, the first tolerated error recorded
// (first in time) is the stage's failure; otherwise success.
error::Result<void> first_tolerated_error(WorkerTally& tally);

// The first tolerated error recorded, taken out of the tally; none without one.
std::optional<error::AppError> take_first_error(WorkerTally& tally);

// ---- The stage pools ----

// Detect: each window gives a list of candidates; all lists concatenated in window order.
template <class Window, class Candidate, class Ctx, class DetectFn>
error::Result<std::vector<Candidate>> run_detect_workers(std::span<const Window> windows, std::size_t workers,
                                                         const Ctx& ctx, DetectFn detect_window, WorkerTally& tally,
                                                         const ProgressFn& progress,
                                                         ToleratedFn tolerated = is_tolerated) {
  BROLVEK_TRY(lists, map_items<std::vector<Candidate>>(
      windows.size(), workers,
      [&](std::size_t i) {
        return record_detect_outcome<Candidate>(tally, detect_window(windows[i], ctx), tolerated);
      },
      progress));
  std::vector<Candidate> all;
  for (auto& list : *lists)
    for (auto& candidate : list) all.push_back(std::move(candidate));
  return all;
}

// Edit: one edited clip per moment, the plain cut in place of a tolerated failure.
template <class Moment, class Edited, class Ctx, class EditFn, class PlainCutFn>
error::Result<std::vector<Edited>> run_edit_workers(std::span<const Moment> moments, std::size_t workers,
                                                    const Ctx& ctx, EditFn edit_moment, PlainCutFn plain_cut,
                                                    WorkerTally& tally, const ProgressFn& progress) {
  return map_items<Edited>(
      moments.size(), workers,
      [&](std::size_t i) {
        return record_edit_outcome<Edited>(tally, edit_moment(moments[i], ctx),
                                           [&] { return plain_cut(moments[i], ctx); });
      },
      progress);
}

// Render: the clips are handed out in order as threads come free; every
// error ends the pool; the result is the number of clips processed.
template <class Clip, class Ctx, class RenderFn>
error::Result<std::size_t> run_render_workers(std::span<const Clip> clips, std::size_t workers, const Ctx& ctx,
                                              RenderFn render_clip, const ProgressFn& progress) {
  BROLVEK_TRY_VOID(for_each_handed_out(
      clips.size(), workers, [&](std::size_t i) -> error::Result<void> { return render_clip(clips[i], ctx); },
      progress));
  return clips.size();
}

}  // namespace config::parallel
