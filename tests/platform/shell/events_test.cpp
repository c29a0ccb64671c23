/*
 * Tests the event hub, a bounded ring that emit() fills and since() reads from a given id onward,
 * exclusive. wait_since() blocks on the same ring, so its test uses second threads to wake it.
 */
#include "platform/shell/events.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace events = platform::shell::events;

TEST(ShellEvents, RingKeepsTheNewestInOrder) {
  events::Hub hub;
  for (std::size_t i = 0; i < events::kRingCapacity + 10; ++i) events::emit(hub, "tick", std::to_string(i));
  const auto all = events::since(hub, 0);
  ASSERT_EQ(all.size(), events::kRingCapacity);
  // Ids start at 1, so ten events past capacity push out 1 to 10. Payloads count from 0, one
  // behind the id.
  EXPECT_EQ(all.front().id, 11u);
  EXPECT_EQ(all.back().id, events::kRingCapacity + 10);
  EXPECT_EQ(all.back().data, "{\"event\":\"tick\",\"payload\":" + std::to_string(events::kRingCapacity + 9) + "}");
  EXPECT_EQ(events::since(hub, all.back().id).size(), 0u);
}

TEST(ShellEvents, EnvelopeEscapesTheNameAndSplitsLines) {
  events::Hub hub;
  events::emit(hub, "a\"b", "");
  const auto e = events::since(hub, 0).at(0);
  EXPECT_EQ(e.data, "{\"event\":\"a\\\"b\",\"payload\":null}");
  EXPECT_EQ(events::sse_message(events::Event{7, "{\n\"x\":1}"}), "id: 7\ndata: {\ndata: \"x\":1}\n\n");
}

TEST(ShellEvents, WaitWakesOnEmitCloseAndStop) {
  events::Hub hub;
  std::thread emitter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    events::emit(hub, "late", "1");
  });
  const auto got = events::wait_since(hub, 0, std::chrono::seconds(5));
  emitter.join();
  ASSERT_EQ(got.size(), 1u);

  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Set before wake(), or the waiter could wake, still see false and sleep on.
    stop = true;
    events::wake(hub);
  });
  const auto begin = std::chrono::steady_clock::now();
  // Id 1 was already read, so only the stop can end this wait early.
  EXPECT_TRUE(events::wait_since(hub, 1, std::chrono::seconds(5), &stop).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  stopper.join();

  events::close(hub);
  EXPECT_TRUE(events::wait_since(hub, 0, std::chrono::seconds(5)).empty());
}
