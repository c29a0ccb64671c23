/*
 * Drives the worker pools of config::parallel and its sizing functions with small callbacks that
 * record what ran, where and in what order. The pools differ in how work reaches a thread:
 * contiguous chunks, items handed out singly, indexed pieces, or a source pulled in turn; the edit
 * and detect stages add a tally of tolerated failures. Where an outcome depends on two items
 * overlapping, one spins on an atomic until the other is under way, so scheduling cannot change
 * the result. Cancellation reaches the pools through shared state rather than an argument, so a
 * test that claims it with begin must release it before its assertions.
 */
#include "config/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/cancel.hpp"
#include "support/scoped_env.hpp"

namespace {

using config::parallel::Chunk;
using error::LlmFailureKind;

// Only the kind varies between calls, so tests tell these errors apart by llm.kind and not by
// their text.
error::AppError llm(LlmFailureKind kind) { return error::openai({kind, 0, ""}, "model trouble"); }

// Each value equals its own index, iota(4) being 0, 1, 2, 3, so a callback that gets the item also
// knows its position. n must not be negative, since it becomes the vector's size.
std::vector<int> iota(int n) {
  std::vector<int> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

struct ChunkCase {
  std::size_t items, workers;
  std::vector<std::size_t> lengths;
};

// The chunk length is items / workers rounded up, and the last chunk takes what is left: 10 / 4
// gives 3, hence 3, 3, 3, 1. Rounding up can leave workers without a chunk, as 5 / 4 gives 2 and
// only three chunks. Zero workers count as one, and zero items plan no chunk at all.
TEST(Pool, ChunksAreContiguousAndSizedByCeiling) {
  const std::vector<ChunkCase> cases = {
      {10, 4, {3, 3, 3, 1}}, {5, 4, {2, 2, 1}}, {3, 8, {1, 1, 1}}, {9, 4, {3, 3, 3}},
      {7, 0, {7}},           {1, 1, {1}},       {0, 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.items) + " items, " + std::to_string(c.workers) + " workers");
    auto chunks = config::parallel::plan_chunks(c.items, c.workers);
    std::vector<std::size_t> lengths;
    std::size_t next = 0;
    for (const Chunk& chunk : chunks) {
      // The running sum is where the previous chunk ended, so a gap or an overlap between chunks
      // shows here even when the lengths are right.
      EXPECT_EQ(chunk.start, next);
      next += chunk.length;
      lengths.push_back(chunk.length);
    }
    EXPECT_EQ(lengths, c.lengths);
  }
}

TEST(Pool, ResultsKeepItemOrderOneThreadPerChunkAndProgressReachesOne) {
  auto items = iota(10);
  // Sized before the pool starts because the workers write to it without a lock; that works only
  // while each item touches its own slot.
  std::vector<std::thread::id> ran_on(items.size());
  std::mutex progress_mutex;
  std::vector<double> reported;
  auto squares = config::parallel::map_items<int>(
      items.size(), 4,
      [&](std::size_t i) -> error::Result<int> {
        ran_on[i] = std::this_thread::get_id();
        // Pauses of 0, 1 or 2 ms let items finish out of order, so the ordered squares below must
        // come from the index and not from completion time.
        std::this_thread::sleep_for(std::chrono::milliseconds(items[i] % 3));
        return items[i] * items[i];
      },
      [&](double fraction) {
        // Progress may be reported from several workers at once, and push_back on a shared vector
        // needs the lock.
        std::lock_guard lock(progress_mutex);
        reported.push_back(fraction);
      });
  ASSERT_TRUE(squares.has_value());
  EXPECT_EQ(*squares, (std::vector<int>{0, 1, 4, 9, 16, 25, 36, 49, 64, 81}));
  // Chunks 3,3,3,1: items of one chunk share a thread, chunks do not.
  EXPECT_EQ(ran_on[0], ran_on[2]);
  EXPECT_EQ(ran_on[3], ran_on[5]);
  EXPECT_EQ(std::set<std::thread::id>(ran_on.begin(), ran_on.end()).size(), 4u);
  ASSERT_EQ(reported.size(), 10u);
  // Reports can be recorded out of order, so they are sorted first. Ten items make steps of a
  // tenth: the smallest is 0.1 and the largest 1.0.
  std::sort(reported.begin(), reported.end());
  EXPECT_DOUBLE_EQ(reported.back(), 1.0);
  EXPECT_DOUBLE_EQ(reported.front(), 0.1);
}

TEST(Pool, FirstErrorInChunkOrderWinsAndAThrowingItemIsAPanic) {
  // Chunks of 3: chunk 1 (items 3-5) throws, chunk 2 (items 6-8) fails plainly.
  // A failure stops the other chunks, so the later chunk's failure waits until
  // the earlier one is under way: both happen, and chunk order decides.
  std::atomic<bool> earlier_started{false};
  auto outcome = config::parallel::for_each_chunked(
      10, 4,
      [&](std::size_t i) -> error::Result<void> {
        if (i == 4) {
          // Set before the throw, as nothing after it would run and item 6 would spin forever.
          earlier_started = true;
          throw std::runtime_error("boom");
        }
        if (i == 6) {
          while (!earlier_started) std::this_thread::yield();
          return error::fail(error::render("clip 6 failed"));
        }
        return {};
      },
      nullptr);
  ASSERT_FALSE(outcome.has_value());
  // The exception's own text, "boom", does not come through: a throw turns into this fixed error.
  EXPECT_EQ(outcome.error(), error::internal("worker panicked"));

  std::atomic<bool> seven_started{false};
  // Items 7 and 9 sit in chunks 2 (items 6-8) and 3 (item 9 alone). Item 9 waits until 7 has
  // begun; otherwise it could fail first and stop chunk 2 before item 7, and "clip 9 failed" would
  // be the only error to report. With both failing, the lower chunk decides.
  auto later_only = config::parallel::for_each_chunked(
      10, 4,
      [&](std::size_t i) -> error::Result<void> {
        if (i == 9) {
          while (!seven_started) std::this_thread::yield();
          return error::fail(error::render("clip 9 failed"));
        }
        if (i == 7) {
          seven_started = true;
          return error::fail(error::render("clip 7 failed"));
        }
        return {};
      },
      nullptr);
  ASSERT_FALSE(later_only.has_value());
  EXPECT_EQ(later_only.error().text, "clip 7 failed");
}

TEST(Pool, AnErrorStopsEveryChunkBeforeItsNextItem) {
  // Chunks [0, 3) and [3, 6): item 3 is under way when item 0 fails; it
  // finishes, but neither chunk starts another item.
  std::vector<std::atomic<int>> ran(6);
  std::atomic<bool> zero_failed{false};
  auto outcome = config::parallel::for_each_chunked(
      6, 2,
      [&](std::size_t i) -> error::Result<void> {
        ran[i] = 1;
        if (i == 0) {
          while (ran[3] == 0) std::this_thread::yield();
          // Raised just before the return, so the pool may not have recorded the failure yet when
          // item 3 sees the flag.
          zero_failed = true;
          return error::fail(error::render("first clip failed"));
        }
        if (i == 3) {
          while (!zero_failed) std::this_thread::yield();
          // Gives the pool time to record item 0's failure before this chunk looks for its next
          // item. Without the pause, item 4 could start in that gap.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return {};
      },
      nullptr);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text, "first clip failed");
  std::vector<int> seen;
  for (const auto& r : ran) seen.push_back(r.load());
  EXPECT_EQ(seen, (std::vector<int>{1, 0, 0, 1, 0, 0}));
}

// The render's pool: one slow item holds up no other (in chunks, items 1
// and 2 would wait behind item 0), every item runs once, progress reaches
// the end, and a failure stops the threads before their next item.
TEST(Pool, HandedOutAsThreadsComeFree) {
  std::vector<std::atomic<int>> ran(6);
  std::atomic<int> reported = 0;
  auto outcome = config::parallel::for_each_handed_out(
      6, 2,
      [&](std::size_t i) -> error::Result<void> {
        // Counted rather than flagged, so an item handed out twice would show as 2.
        ++ran[i];
        if (i == 0) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          // Item 0 keeps its thread until the other five have started, which leaves items 1 to 5
          // to the second thread. The sum skips item 0's own count, so 5 means all the others; the
          // deadline bounds the wait if they do not come.
          while (std::accumulate(ran.begin() + 1, ran.end(), 0) < 5 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return {};
      },
      [&](double fraction) { reported += fraction == 1.0; });
  ASSERT_TRUE(outcome.has_value());
  std::vector<int> seen;
  for (const auto& r : ran) seen.push_back(r.load());
  EXPECT_EQ(seen, std::vector<int>(6, 1));
  EXPECT_EQ(reported, 1);

  std::vector<std::atomic<int>> tried(6);
  auto failed = config::parallel::for_each_handed_out(
      6, 2,
      [&](std::size_t i) -> error::Result<void> {
        ++tried[i];
        if (i == 1) return error::fail(error::render("clip 1 failed"));
        // Keeps the other thread busy while item 1 fails, so that it asks for its next item only
        // once the failure is known.
        if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return {};
      },
      nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "clip 1 failed");
  // Items 0 and 1 may both be in flight before the failure, so the sum begins at item 2.
  EXPECT_EQ(std::accumulate(tried.begin() + 2, tried.end(), 0), 0) << "an item started after the failure";
}

TEST(Pool, EmptyItemsSucceedAtOnce) {
  bool called = false;
  std::vector<int> none;
  // No items is a success with a count of zero, not an error, and the callback is never entered.
  auto count = config::parallel::run_render_workers<int>(
      std::span<const int>(none), 4, 0,
      [&](const int&, const int&) -> error::Result<void> {
        called = true;
        return {};
      },
      nullptr);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 0u);
  EXPECT_FALSE(called);
}

// An empty fails_with lets the edit succeed; a kind makes it fail that way. The id goes into the
// text, so results show which moment they came from.
struct Moment {
  int id;
  std::optional<LlmFailureKind> fails_with;
};

// Runs the edit stage on three workers and stores the full result in *out, which must not be null.
// The returned list is a copy for easy comparison and is empty on failure too, so a caller must
// look at *out to tell a failed stage from one without moments.
std::vector<std::string> edit_all(const std::vector<Moment>& moments, config::parallel::WorkerTally& tally,
                                  error::Result<std::vector<std::string>>* out) {
  *out = config::parallel::run_edit_workers<Moment, std::string>(
      std::span<const Moment>(moments), 3, 0,
      [](const Moment& m, int) -> error::Result<std::string> {
        // The stage decides what this failure means: a tolerated kind sends the moment to the
        // second callback, giving "plain 1" instead of "edit 1", and another kind fails the whole
        // stage.
        if (m.fails_with) return error::fail(llm(*m.fails_with));
        return "edit " + std::to_string(m.id);
      },
      [](const Moment& m, int) { return "plain " + std::to_string(m.id); }, tally, nullptr);
  return out->has_value() ? **out : std::vector<std::string>{};
}

TEST(PieceWorkers, EachWorkerOpensItsSessionOnceAndResultsComeBackInPieceOrder) {
  namespace pp = config::parallel;
  struct Case {
    std::size_t pieces, workers, sessions;
  };
  // The expected sessions are the smaller of pieces and workers: 20 pieces on 4 workers open 4, 2
  // pieces on 8 workers open 2, and no pieces open none.
  for (const auto& c : std::vector<Case>{{20, 4, 4}, {2, 8, 2}, {0, 3, 0}}) {
    SCOPED_TRACE(std::to_string(c.pieces) + " pieces, " + std::to_string(c.workers) + " workers");
    std::atomic<std::size_t> opened{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    auto squares = pp::run_piece_workers<std::size_t>(
        c.pieces, c.workers, [&]() -> error::Result<std::size_t> { return opened.fetch_add(1); },
        [&](std::size_t&, std::size_t i) -> error::Result<std::size_t> {
          std::lock_guard lock(mutex);
          threads.insert(std::this_thread::get_id());
          return i * i;
        },
        error::internal("panicked"));
    ASSERT_TRUE(squares.has_value());
    ASSERT_EQ(squares->size(), c.pieces);
    for (std::size_t i = 0; i < c.pieces; ++i) EXPECT_EQ((*squares)[i], i * i);
    EXPECT_EQ(opened.load(), c.sessions);
    // An upper bound only: a worker can open its session and then find that faster ones have taken
    // every piece.
    EXPECT_LE(threads.size(), c.sessions);
  }
}

// Unequal pieces are handed out largest first (equal ones in piece order),
// and their results still come back in piece order.
TEST(PieceWorkers, LargestPiecesAreHandedOutFirstAndResultsKeepPieceOrder) {
  namespace pp = config::parallel;
  struct Case {
    std::vector<std::uint64_t> sizes;
    std::vector<std::size_t> handed_out;
  };
  // Ties keep piece order: sizes 5, 2, 5, 2, 1 give both fives (pieces 0 and 2), then both twos (1
  // and 3), then piece 4.
  const std::vector<Case> cases = {
      {{5, 2, 5, 2, 1}, {0, 2, 1, 3, 4}},  // two clips cut into a long piece and a remainder each
      {{1, 2, 3}, {2, 1, 0}},
      {{4, 4, 4}, {0, 1, 2}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sizes));
    // Filled without a lock, which holds only because the pool below has a single worker. That one
    // worker also makes the order of taking exact.
    std::vector<std::size_t> taken;
    auto one = pp::run_piece_workers_largest_first<std::size_t>(
        c.sizes, 1, []() -> error::Result<int> { return 0; },
        [&](int&, std::size_t i) -> error::Result<std::size_t> {
          taken.push_back(i);
          return i * 10;
        },
        error::internal("panicked"));
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(taken, c.handed_out);
    // With three workers the running order is no longer fixed, so this run checks only that
    // results land at their piece's index.
    auto pooled = pp::run_piece_workers_largest_first<std::size_t>(
        c.sizes, 3, []() -> error::Result<int> { return 0; },
        [](int&, std::size_t i) -> error::Result<std::size_t> { return i * 10; }, error::internal("panicked"));
    ASSERT_TRUE(pooled.has_value());
    for (const auto* results : {&*one, &*pooled}) {
      ASSERT_EQ(results->size(), c.sizes.size());
      for (std::size_t i = 0; i < results->size(); ++i) EXPECT_EQ((*results)[i], i * 10);
    }
  }
}

TEST(PieceWorkers, ASessionOrPieceFailureOrAThrowFailsThePool) {
  namespace pp = config::parallel;
  auto opens = []() -> error::Result<int> { return 0; };
  // Every session fails to open here, so no piece can run and the opener's own error becomes the
  // pool's.
  auto no_model = pp::run_piece_workers<int>(
      5, 2, []() -> error::Result<int> { return error::fail(error::faces("no model")); },
      [](int&, std::size_t) -> error::Result<int> { return 1; }, error::internal("panicked"));
  ASSERT_FALSE(no_model.has_value());
  EXPECT_EQ(no_model.error().text, "no model");

  // One failed piece out of twelve discards the other results: the pool gives a complete list or
  // an error.
  auto bad_piece = pp::run_piece_workers<int>(
      12, 3, opens,
      [](int&, std::size_t i) -> error::Result<int> {
        if (i == 7) return error::fail(error::faces("piece 7"));
        return 1;
      },
      error::internal("panicked"));
  ASSERT_FALSE(bad_piece.has_value());
  EXPECT_EQ(bad_piece.error().text, "piece 7");

  // The last argument is the error reported for a throw. Its text differs from the "panicked" used
  // above, which shows that the caller's choice is passed on and "boom" is not.
  auto thrown = pp::run_piece_workers<int>(
      4, 2, opens,
      [](int&, std::size_t i) -> error::Result<int> {
        if (i == 1) throw std::runtime_error("boom");
        return 1;
      },
      error::faces("a worker panicked"));
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().text, "a worker panicked");
}

// Pieces from a source read in order: taken one worker at a time, sessions
// opened only by workers that got a piece, results in the order taken.
TEST(QueueWorkers, PiecesAreTakenInTurnAndOnlyWorkersWithAPieceOpenASession) {
  namespace pp = config::parallel;
  struct Case {
    int pieces;
    std::size_t workers, most_sessions;
  };
  // One piece for four workers may open one session only, because a worker takes its piece before
  // opening. With 30 pieces the count is at most 4, as quick workers can empty the source before a
  // slow one gets anything.
  for (const auto& c : std::vector<Case>{{1, 4, 1}, {0, 3, 0}, {30, 4, 4}}) {
    SCOPED_TRACE(std::to_string(c.pieces) + " pieces, " + std::to_string(c.workers) + " workers");
    std::atomic<std::size_t> opened{0};
    std::atomic<bool> inside{false};
    int next = 0;  // unguarded: the pool must call take() one worker at a time
    auto squares = pp::run_queue_workers<int>(
        c.workers, [&]() -> error::Result<int> { return static_cast<int>(opened.fetch_add(1)); },
        [&]() -> error::Result<std::optional<int>> {
          // exchange returns the earlier value, so true would mean that another worker is inside
          // take at this moment.
          EXPECT_FALSE(inside.exchange(true));
          std::optional<int> piece;
          // Left empty once the pieces run out, which is how the source tells the pool that it has
          // ended.
          if (next < c.pieces) piece = next++;
          // Yielding while the flag is up widens the window in which an overlapping call would be
          // noticed.
          std::this_thread::yield();
          inside = false;
          return piece;
        },
        [&](int&, int piece) -> error::Result<int> { return piece * piece; }, error::internal("panicked"));
    ASSERT_TRUE(squares.has_value());
    ASSERT_EQ(squares->size(), static_cast<std::size_t>(c.pieces));
    // Pieces are numbered as they are taken, so a square at its own index shows that results
    // follow the order of taking.
    for (int i = 0; i < c.pieces; ++i) EXPECT_EQ((*squares)[i], i * i);
    EXPECT_LE(opened.load(), c.most_sessions);
    if (c.pieces > 0) EXPECT_GE(opened.load(), 1u);
  }
}

// A worker held up by one piece leaves the rest to the others: the first
// piece waits until every other piece is done.
TEST(QueueWorkers, ASlowPieceHoldsUpNoOther) {
  namespace pp = config::parallel;
  constexpr int kPieces = 12;
  std::atomic<int> done{0};
  int next = 0;
  auto out = pp::run_queue_workers<int>(
      2, []() -> error::Result<int> { return 0; },
      [&]() -> error::Result<std::optional<int>> {
        // next stays at kPieces from here on, so each worker that asks again gets the same end of
        // source.
        if (next == kPieces) return std::optional<int>{};
        return std::optional<int>{next++};
      },
      [&](int&, int piece) -> error::Result<int> {
        if (piece == 0) {
          const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          // Piece 0 has not counted itself yet, so it waits for 11 of the 12. If the others were
          // stuck behind it, the time limit would turn the hang into the error "held up".
          while (done.load() < kPieces - 1)
            if (std::chrono::steady_clock::now() > give_up) return error::fail(error::internal("held up"));
            else std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        done.fetch_add(1);
        return piece;
      },
      error::internal("panicked"));
  ASSERT_TRUE(out.has_value()) << out.error().text;
  EXPECT_EQ(out->size(), static_cast<std::size_t>(kPieces));
}

TEST(QueueWorkers, TheFirstFailureStopsTheTaking) {
  namespace pp = config::parallel;
  // A position of -1 never matches, since pieces count from 0, so each case has one way to fail.
  // most_taken allows for pieces taken before the failure is seen: 4 when the take of piece 3
  // fails, 3 when each of three workers takes one and cannot open its session, and a loose 1000
  // while a running piece fails.
  struct Case {
    const char* name;
    int fail_take_at, fail_run_at;
    bool fail_open;
    std::string error;
    int most_taken;
  };
  for (const auto& c : std::vector<Case>{{"take", 3, -1, false, "unreadable", 4},
                                         {"run", -1, 2, false, "piece 2", 1000},
                                         {"open", -1, -1, true, "no model", 3}}) {
    SCOPED_TRACE(c.name);
    int taken = 0;
    auto out = pp::run_queue_workers<int>(
        3,
        [&]() -> error::Result<int> {
          if (c.fail_open) return error::fail(error::internal("no model"));
          return 0;
        },
        [&]() -> error::Result<std::optional<int>> {
          if (taken == 10'000) return std::optional<int>{};  // a pool that went on would take them all
          // Counted before the failure check, so the failing take is included: failing at piece 3
          // leaves taken at 4.
          const int piece = taken++;
          if (piece == c.fail_take_at) return error::fail(error::internal("unreadable"));
          return std::optional<int>{piece};
        },
        [&](int&, int piece) -> error::Result<int> {
          if (piece == c.fail_run_at) return error::fail(error::internal("piece 2"));
          return piece;
        },
        error::internal("panicked"));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().text, c.error);
    EXPECT_LE(taken, c.most_taken);
  }
}

TEST(Tally, ToleratedFailuresFallBackAndOthersFailTheStage) {
  {
    config::parallel::WorkerTally tally;
    error::Result<std::vector<std::string>> out;
    // RateLimited and Truncated are tolerated, so moments 1 and 3 get their plain text and count
    // as failed, while done counts only the two real edits.
    auto edited = edit_all({{0, {}}, {1, LlmFailureKind::RateLimited}, {2, {}}, {3, LlmFailureKind::Truncated}},
                           tally, &out);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(edited, (std::vector<std::string>{"edit 0", "plain 1", "edit 2", "plain 3"}));
    EXPECT_EQ(tally.done.load(), 2u);
    EXPECT_EQ(tally.failed.load(), 2u);
    // Some moments succeeded, so the tolerated failures do not become an error of the stage.
    EXPECT_TRUE(config::parallel::first_tolerated_error(tally).has_value());
  }
  {
    config::parallel::WorkerTally tally;
    error::Result<std::vector<std::string>> out;
    // BadKey is not tolerated: the stage fails with it although moments 0 and 2 have nothing
    // wrong.
    edit_all({{0, {}}, {1, LlmFailureKind::BadKey}, {2, {}}}, tally, &out);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().llm.kind, LlmFailureKind::BadKey);
  }
}

TEST(Tally, AllWindowsFailingGiveTheFirstToleratedError) {
  config::parallel::WorkerTally tally;
  std::vector<int> windows = iota(4);
  // A single worker runs window 0 first, which settles which error is the first. The stage itself
  // succeeds with an empty list; that every window failed comes out only through
  // first_tolerated_error, so a caller has to ask for it.
  auto candidates = config::parallel::run_detect_workers<int, int>(
      std::span<const int>(windows), 1, 0,
      [](int w, int) -> error::Result<std::vector<int>> {
        return error::fail(llm(w == 0 ? LlmFailureKind::RateLimited : LlmFailureKind::Unreachable));
      },
      tally, nullptr);
  ASSERT_TRUE(candidates.has_value());
  EXPECT_TRUE(candidates->empty());
  EXPECT_EQ(tally.failed.load(), 4u);
  auto stage = config::parallel::first_tolerated_error(tally);
  ASSERT_FALSE(stage.has_value());
  EXPECT_EQ(stage.error().llm.kind, LlmFailureKind::RateLimited);
}

TEST(Tally, DetectConcatenatesInWindowOrderAndScoreFallsBackToNeutral) {
  config::parallel::WorkerTally tally;
  std::vector<int> windows = iota(5);
  // The 10 reaches each call as base, so window 3 yields 30 and 31. Window 2 fails in a tolerated
  // way and adds nothing: 20 and 21 are absent, and the later windows close up behind 11.
  auto candidates = config::parallel::run_detect_workers<int, int>(
      std::span<const int>(windows), 2, 10,
      [](int w, int base) -> error::Result<std::vector<int>> {
        if (w == 2) return error::fail(llm(LlmFailureKind::ServerTrouble));
        return std::vector<int>{base * w, base * w + 1};
      },
      tally, nullptr);
  ASSERT_TRUE(candidates.has_value());
  EXPECT_EQ(*candidates, (std::vector<int>{0, 1, 10, 11, 30, 31, 40, 41}));
  EXPECT_TRUE(config::parallel::first_tolerated_error(tally).has_value());

  config::parallel::WorkerTally scores;
  // A tolerated failure scores a neutral 0.5 and counts as failed, and a real score passes through
  // and counts as done. An error that is not tolerated is handed back and moves neither counter,
  // so three calls leave one of each.
  EXPECT_EQ(config::parallel::record_score_outcome(scores, error::fail(llm(LlmFailureKind::RateLimited))), 0.5);
  EXPECT_EQ(config::parallel::record_score_outcome(scores, 0.8), 0.8);
  EXPECT_FALSE(config::parallel::record_score_outcome(scores, error::fail(error::internal("x"))).has_value());
  EXPECT_EQ(scores.done.load(), 1u);
  EXPECT_EQ(scores.failed.load(), 1u);
}

TEST(Tally, ToleratedKindsAreTheTransientOnesButACancel) {
  const std::set<LlmFailureKind> transient = {LlmFailureKind::RateLimited, LlmFailureKind::ServerTrouble,
                                              LlmFailureKind::Truncated,   LlmFailureKind::StreamEnded,
                                              LlmFailureKind::Unreachable, LlmFailureKind::Cancelled};
  // Walks the kinds by number and takes MissingKey as the last. A kind declared after it would not
  // be checked, so the bound must move with the enum.
  for (int k = 0; k <= static_cast<int>(LlmFailureKind::MissingKey); ++k) {
    auto kind = static_cast<LlmFailureKind>(k);
    EXPECT_EQ(error::is_transient(kind), transient.contains(kind)) << k;
    // Cancelled counts as transient yet is not tolerated; otherwise a cancelled call would be
    // replaced by a fallback as if the model had merely stumbled.
    EXPECT_EQ(config::parallel::is_tolerated(llm(kind)), transient.contains(kind) && kind != LlmFailureKind::Cancelled)
        << k;
  }
  EXPECT_FALSE(config::parallel::is_tolerated(error::llama("cancelled")));
}

TEST(Pool, CancelStopsEveryThreadBeforeItsNextItem) {
  const std::string key = "parallel-test-cancel";
  ASSERT_TRUE(config::cancel::begin(key));
  std::atomic<int> ran{0};
  auto outcome = config::parallel::for_each_chunked(
      40, 4,
      [&](std::size_t i) -> error::Result<void> {
        ++ran;
        // Item 0 opens the first chunk, so the cancel comes early, while each of the four chunks
        // has about ten items of at least 2 ms to go.
        if (i == 0) config::cancel::cancel(key);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return {};
      },
      nullptr);
  // Released before the assertions: a failing ASSERT leaves the test at once, and the cancel would
  // stay up for the tests that follow.
  config::cancel::clear_if_current(key);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), error::internal("aborted: interrupted"));
  EXPECT_LT(ran.load(), 40);
}

TEST(Pool, CancelDuringTheLastItemsStillFailsWithFallbacks) {
  // Every item ran (the last one as a tolerated cancel fallback), but the
  // operation was cancelled meanwhile: the stage must not pass.
  const std::string key = "parallel-test-late-cancel";
  ASSERT_TRUE(config::cancel::begin(key));
  config::parallel::WorkerTally tally;
  std::vector<Moment> moments = {{0, {}}, {1, {}}, {2, {}}};
  // With one worker, moment 2 is certain to run last, so no later item is left at whose start the
  // cancel could be noticed. The pool has to look once more after the work is done.
  auto out = config::parallel::run_edit_workers<Moment, std::string>(
      std::span<const Moment>(moments), 1, 0,
      [&](const Moment& m, int) -> error::Result<std::string> {
        if (m.id == 2) {
          config::cancel::cancel(key);
          // StreamEnded alone would be tolerated and give "plain", so the error expected below can
          // come only from the cancel.
          return error::fail(llm(LlmFailureKind::StreamEnded));
        }
        return std::string("edit");
      },
      [](const Moment&, int) { return std::string("plain"); }, tally, nullptr);
  config::cancel::clear_if_current(key);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), error::internal("aborted: interrupted"));
}

struct CountCase {
  const char* text;
  std::optional<std::size_t> value;
};

TEST(Sizing, EnvUsizeReadsTrimmedDecimalCounts) {
  // Zero is raised to 1, and surrounding spaces and a leading plus are accepted. A minus, a plus
  // without digits, trailing letters, an exponent, blank text and a number too large for the type
  // give no value.
  const std::vector<CountCase> cases = {
      {"0", 1},          {" +12 ", 12},  {"7", 7},  {"-3", {}}, {"12a", {}},
      {"", {}},          {"  ", {}},     {"+", {}}, {"1e3", {}}, {"99999999999999999999999", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(config::parallel::parse_count(c.text), c.value);
    ::setenv("BROLVEK_TEST_WORKERS", c.text, 1);
    // Text that parse_count rejects makes env_usize return its default, 5 here, just as an unset
    // variable does below.
    EXPECT_EQ(config::parallel::env_usize("BROLVEK_TEST_WORKERS", 5), c.value.value_or(5));
  }
  ::unsetenv("BROLVEK_TEST_WORKERS");
  EXPECT_EQ(config::parallel::env_usize("BROLVEK_TEST_WORKERS", 5), 5u);
}

// Tools side by side split the budget among them, rounded down, never below one thread each.
TEST(Sizing, BudgetShareSplitsTheThreadsAmongToolsAtOnce) {
  // Each row is budget, tools at once, threads for each: 7 among 2 is 3.5, cut to 3, and 7 among 9
  // would be 0, so it becomes 1. Zero tools count as one and get the whole budget.
  const std::size_t cases[][3] = {{7, 1, 7}, {7, 2, 3}, {7, 5, 1}, {7, 9, 1}, {14, 5, 2}, {2, 2, 1}, {1, 1, 1}, {7, 0, 7}};
  for (const auto& [budget, at_once, threads] : cases)
    EXPECT_EQ(config::parallel::budget_share(budget, at_once), threads) << budget << " among " << at_once;
}

// The share rounds to the nearest thread: 90% of two cores is both of them.
TEST(Sizing, CpuBudgetClampsThePercentageAndRoundsToTheNearestThread) {
  struct Case {
    std::size_t processors;
    std::optional<std::string_view> percent;
    std::size_t threads;
  };
  // Unset or unreadable text means 90%: 8 processors give 7.2, so 7, and 6 give 5.4, so 5. Halves
  // round up, as 75% of 2 is 1.5 and gives 2. Values over 100 are cut to 100, and low ones are
  // raised to a floor: 20 processors at "5" give 2, not 1. The result is at least one thread.
  const std::vector<Case> cases = {
      {8, std::nullopt, 7}, {8, "0", 1},  {8, "5", 1},   {8, "250", 8}, {8, "150", 8},
      {8, "x", 7},          {8, " 50 ", 4}, {1, std::nullopt, 1}, {20, "5", 2}, {16, "+75", 12},
      {2, std::nullopt, 2}, {3, std::nullopt, 3}, {4, std::nullopt, 4}, {6, std::nullopt, 5},
      {2, "70", 1},         {2, "75", 2},   {12, "+45", 5}, {12, "46", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.processors) + " at " + std::string(c.percent.value_or("unset")));
    EXPECT_EQ(config::parallel::cpu_budget(c.processors, c.percent), c.threads);
  }
}

TEST(CpuBudget, TheProcessBudgetTakesItsShareFromTheEnvironment) {
  const std::size_t processors = config::parallel::available_processors();
  // The lambda ends the first override before the second begins, so the two do not nest. A null
  // value stands for an unset variable.
  const std::size_t unset = [] {
    test_support::ScopedEnv env("BROLVEK_CPU_MAX_PERCENT", nullptr);
    return config::parallel::cpu_budget_threads();
  }();
  EXPECT_EQ(unset, config::parallel::cpu_budget(processors, std::nullopt));
  test_support::ScopedEnv env("BROLVEK_CPU_MAX_PERCENT", "10");
  // The environment must be read again on this call; a budget remembered from the first call would
  // still be the unset one.
  EXPECT_EQ(config::parallel::cpu_budget_threads(), config::parallel::cpu_budget(processors, "10"));
  // On one processor both budgets are a single thread, so a drop can be expected only from two up:
  // there 90% gives 2 and 10% gives 1.
  if (processors >= 2) EXPECT_LT(config::parallel::cpu_budget_threads(), unset);
}

}  // namespace
