// The error forwarding macros: the value passes on, the first failure is
// returned as it was, and the expression runs once.
#include "error/try.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "error/error.hpp"

namespace {

error::Result<int> parse(std::string_view text, int& calls) {
  ++calls;
  if (text.empty()) return error::fail(error::not_found("empty"));
  return static_cast<int>(text.size());
}

// A caller of another value type: the error converts, the value is used.
error::Result<std::string> doubled(std::string_view text, int& calls) {
  BROLVEK_TRY(size, parse(text, calls));
  return std::string(static_cast<std::size_t>(*size) * 2, 'x');
}

error::Result<void> both(std::string_view first, std::string_view second, int& calls) {
  BROLVEK_TRY_VOID(parse(first, calls));
  BROLVEK_TRY_VOID(parse(second, calls));
  return {};
}

// An error type that is not AppError is forwarded as it is.
std::expected<int, std::string> plus_one(std::expected<int, std::string> in) {
  BROLVEK_TRY(value, std::move(in));
  return *value + 1;
}

TEST(Try, PassesTheValueOnAndReturnsTheFirstFailure) {
  int calls = 0;
  EXPECT_EQ(doubled("abc", calls).value(), "xxxxxx");
  EXPECT_EQ(calls, 1);

  calls = 0;
  auto failed = doubled("", calls);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), error::not_found("empty"));
  EXPECT_EQ(calls, 1);

  calls = 0;
  EXPECT_TRUE(both("a", "b", calls));
  EXPECT_EQ(calls, 2);

  calls = 0;
  auto first_failed = both("", "b", calls);
  ASSERT_FALSE(first_failed);
  EXPECT_EQ(first_failed.error(), error::not_found("empty"));
  EXPECT_EQ(calls, 1);  // nothing after the failure runs
}

TEST(Try, ForwardsAnyErrorType) {
  EXPECT_EQ(plus_one(41).value(), 42);
  EXPECT_EQ(plus_one(std::unexpected(std::string("bad"))).error(), "bad");
}

}  // namespace
