#include "config/cancel.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/operation.hpp"
#include "config/process.hpp"

namespace {

// Each step acts on the slot and states what the call returns and what the
// slot and the cancel flag hold afterwards.
struct Step {
  enum Op { Begin, Cancel, Clear } op;
  std::string key;
  bool returns;  // ignored for Clear
  std::optional<std::string> current_after;
  bool cancelled_after;
};

struct SlotCase {
  const char* name;
  std::vector<Step> steps;
};

class SlotTable : public testing::TestWithParam<SlotCase> {};

TEST_P(SlotTable, FollowsTheStates) {
  const auto& c = GetParam();
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    bool got = true;
    switch (s.op) {
      case Step::Begin: got = config::cancel::begin(s.key); break;
      case Step::Cancel: got = config::cancel::cancel(s.key); break;
      case Step::Clear: config::cancel::clear_if_current(s.key); got = s.returns; break;
    }
    EXPECT_EQ(got, s.returns);
    EXPECT_EQ(config::cancel::current(), s.current_after);
    EXPECT_EQ(config::cancel::is_cancelled(), s.cancelled_after);
    if (s.current_after) {
      EXPECT_TRUE(config::cancel::is_current(*s.current_after));
    }
  }
  // Leave the process-wide slot empty for the next case.
  if (auto held = config::cancel::current()) config::cancel::clear_if_current(*held);
}

using S = Step;
INSTANTIATE_TEST_SUITE_P(
    Cases, SlotTable,
    testing::Values(
        SlotCase{"second_key_refused",
                 {{S::Begin, "A", true, "A", false}, {S::Begin, "B", false, "A", false}}},
        SlotCase{"same_key_refused_while_running",
                 {{S::Begin, "A", true, "A", false}, {S::Begin, "A", false, "A", false}}},
        SlotCase{"refused_claim_keeps_cancel_flag",
                 {{S::Begin, "A", true, "A", false},
                  {S::Cancel, "A", true, "A", true},
                  {S::Begin, "B", false, "A", true},
                  {S::Begin, "A", false, "A", true}}},
        SlotCase{"cancel_of_other_key_does_nothing",
                 {{S::Begin, "A", true, "A", false}, {S::Cancel, "B", false, "A", false}}},
        SlotCase{"clear_only_with_the_holding_key",
                 {{S::Begin, "A", true, "A", false},
                  {S::Clear, "B", true, "A", false},
                  {S::Clear, "A", true, std::nullopt, false},
                  {S::Cancel, "A", false, std::nullopt, false}}},
        SlotCase{"flag_cleared_when_the_cancelled_operation_ends",
                 {{S::Begin, "A", true, "A", false},
                  {S::Cancel, "A", true, "A", true},
                  {S::Clear, "A", true, std::nullopt, false},
                  {S::Begin, "B", true, "B", false}}},
        SlotCase{"keys_are_case_sensitive",
                 {{S::Begin, "export:abc", true, "export:abc", false},
                  {S::Cancel, "EXPORT:abc", false, "export:abc", false},
                  {S::Clear, "export:ABC", true, "export:abc", false}}},
        SlotCase{"cancel_with_empty_slot",
                 {{S::Cancel, "A", false, std::nullopt, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

config::process::Command sleeper() { return config::process::command("/bin/sh", {"-c", "exec sleep 60"}); }

bool still_running(config::process::GuardedChild& child) {
  auto polled = child.try_wait();
  return polled.has_value() && !polled->has_value();
}

TEST(CancelSlot, CancelKillsOnlyTheChildrenOfTheCancelledOperation) {
  const std::size_t before = config::process::registered_count();
  // Started before the operation, by nothing that holds the slot.
  auto earlier = config::process::spawn_guarded(sleeper());
  ASSERT_TRUE(config::cancel::begin("job-1"));
  // The operation's own tool, started on its thread.
  auto owned = config::process::spawn_guarded(sleeper());
  // An import's tool, started by a command while the job runs.
  std::optional<config::process::GuardedChild> beside;
  {
    const config::operation::OutsideOperation command;
    auto spawned = config::process::spawn_guarded(sleeper());
    ASSERT_TRUE(spawned.has_value());
    beside.emplace(std::move(*spawned));
  }
  ASSERT_TRUE(earlier && owned);

  EXPECT_FALSE(config::cancel::cancel("job-2"));
  EXPECT_TRUE(still_running(*owned));
  EXPECT_EQ(config::process::registered_count(), before + 3);

  EXPECT_TRUE(config::cancel::cancel("job-1"));
  auto status = owned->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(still_running(*earlier));
  EXPECT_TRUE(still_running(*beside));
  EXPECT_EQ(config::process::registered_count(), before + 2);

  // The cancel stops the operation, not the command work beside it; a tool
  // that command work starts now is not killed on the spot either.
  EXPECT_TRUE(config::cancel::is_cancelled());
  {
    const config::operation::OutsideOperation command;
    EXPECT_FALSE(config::cancel::is_cancelled());
    auto late = config::process::spawn_guarded(sleeper());
    ASSERT_TRUE(late.has_value());
    EXPECT_TRUE(still_running(*late));
    {
      const config::operation::OutsideOperation worker(config::operation::is_outside_operation());
      EXPECT_FALSE(config::cancel::is_cancelled());
    }
    late->kill();
    ASSERT_TRUE(late->wait().has_value());
  }
  auto killed_at_start = config::process::spawn_guarded(sleeper());
  ASSERT_TRUE(killed_at_start.has_value());
  auto late_status = killed_at_start->wait();
  ASSERT_TRUE(late_status.has_value());
  EXPECT_EQ(late_status->signal, SIGKILL);

  config::cancel::clear_if_current("job-1");
  // Exit still reaches everything.
  config::process::kill_all();
  for (auto* child : {&*earlier, &*beside}) {
    auto ended = child->wait();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->signal, SIGKILL);
  }
}

}  // namespace

namespace {

// An operation with a running flag of its own: it holds the slot under `key`
// (marked ending or not) and its flag, and lets go of both when told, the
// slot first, as the operation threads do.
struct Holder {
  std::string key;
  std::atomic<bool>* flag;  // none: an operation of another kind
  bool ending;
};

}  // namespace

// A start as another operation holds the slot: one still at work refuses it
// at once; one writing its end is waited for, of the same kind or another,
// and so are the moments between its letting go of the slot and of its flag.
TEST(CancelSlot, AStartWithAFlagWaitsOnlyForAnOperationWritingItsEnd) {
  using config::cancel::Begun;
  using namespace std::chrono_literals;
  std::atomic<bool> export_flag{false};
  struct Case {
    const char* name;
    Holder holder;
    Begun begun;
    bool waits;  // answered only once the holder has let go
  } cases[] = {
      {"same kind at work", {"export:a", &export_flag, false}, Begun::KindBusy, false},
      {"same kind ending", {"export:a", &export_flag, true}, Begun::Started, true},
      {"another at work", {"job-1", nullptr, false}, Begun::SlotBusy, false},
      {"another ending", {"job-1", nullptr, true}, Begun::Started, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(config::cancel::begin(c.holder.key));
    if (c.holder.flag) c.holder.flag->store(true);
    if (c.holder.ending) config::cancel::mark_ending(c.holder.key);
    auto started = std::async(std::launch::async, [&] { return config::cancel::begin_with_flag("export:b", export_flag); });
    const bool answered_at_once = started.wait_for(300ms) == std::future_status::ready;
    EXPECT_EQ(answered_at_once, !c.waits);
    config::cancel::clear_if_current(c.holder.key);
    // The flag goes a moment after the slot, with no signal.
    std::this_thread::sleep_for(20ms);
    if (c.holder.flag) c.holder.flag->store(false);
    EXPECT_EQ(started.get(), c.begun);
    EXPECT_EQ(export_flag.load(), c.begun == Begun::Started);
    EXPECT_EQ(config::cancel::is_current("export:b"), c.begun == Begun::Started);
    config::cancel::clear_if_current("export:b");
    export_flag.store(false);
  }
  // An end that never comes is waited for no longer than the limit.
  ASSERT_TRUE(config::cancel::begin("export:a"));
  export_flag.store(true);
  config::cancel::mark_ending("export:a");
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(config::cancel::begin_with_flag("export:b", export_flag, 200ms), Begun::KindBusy);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 200ms);
  EXPECT_TRUE(config::cancel::is_current("export:a"));
  config::cancel::clear_if_current("export:a");
  export_flag.store(false);
}
