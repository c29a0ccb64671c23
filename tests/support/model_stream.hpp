#pragma once
// What the model-client tests share: response bodies as lines from memory, and
// a cancellable operation held for the length of a test.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "clients/http.hpp"
#include "config/cancel.hpp"

namespace test_support {

// The lines in order, then the end of the body (or a read error when `error_at_end`).
inline clients::http::NextLine lines_of(std::vector<std::string> lines, bool error_at_end = false) {
  auto queue = std::make_shared<std::deque<std::string>>(lines.begin(), lines.end());
  return [queue, error_at_end]() -> clients::http::Line {
    if (queue->empty()) {
      if (error_at_end) return {clients::http::Line::Kind::Error, "connection reset"};
      return {clients::http::Line::Kind::End, {}};
    }
    auto line = std::move(queue->front());
    queue->pop_front();
    return {clients::http::Line::Kind::Text, std::move(line)};
  };
}

// Holds the single-operation slot under `key` until the end of the scope.
struct CancelSlot {
  std::string key;
  explicit CancelSlot(std::string k) : key(std::move(k)) { EXPECT_TRUE(config::cancel::begin(key)); }
  ~CancelSlot() { config::cancel::clear_if_current(key); }
  CancelSlot(const CancelSlot&) = delete;
  CancelSlot& operator=(const CancelSlot&) = delete;
  void cancel() const { config::cancel::cancel(key); }
};

}  // namespace test_support
