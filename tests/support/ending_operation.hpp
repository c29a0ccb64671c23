#pragma once
// A start asked while another operation is writing its end: the slot is held
// under `key` and marked ending (with its running flag too, when the holder is
// of the start's own kind) for 300 ms, then let go, the slot first. A start
// that refuses at once answers within that time; one that waits answers once
// the holder has let go.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <type_traits>

#include "app/state.hpp"
#include "config/cancel.hpp"

namespace test_support {

template <class Start>
auto start_as_an_operation_ends(const std::string& key, const app::RunningFlag* own_flag, Start start) {
  using namespace std::chrono_literals;
  EXPECT_TRUE(config::cancel::begin(key));
  if (own_flag) EXPECT_TRUE(app::claim(*own_flag));
  config::cancel::mark_ending(key);
  std::future<std::invoke_result_t<Start>> started = std::async(std::launch::async, start);
  EXPECT_EQ(started.wait_for(300ms), std::future_status::timeout) << "answered before " << key << " had ended";
  config::cancel::clear_if_current(key);
  if (own_flag) {
    // The flag goes a moment after the slot, with no signal.
    std::this_thread::sleep_for(10ms);
    app::clear(*own_flag);
  }
  return started.get();
}

}  // namespace test_support
