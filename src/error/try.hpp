#pragma once
// Forwarding a failed result to the caller, for the common case where the
// caller has nothing to add to the error.
#include <expected>
#include <utility>

// `BROLVEK_TRY(rows, store::job::list(db));` declares `rows` and, when it
// holds an error, returns that error from the enclosing function. Works for
// any std::expected, whatever its error type.
#define BROLVEK_TRY(var, ...) \
  auto var = __VA_ARGS__;     \
  if (!var) return std::unexpected(std::move(var).error())

// The same for a result whose value is not needed (or that has none).
#define BROLVEK_TRY_VOID(...)                                 \
  do {                                                        \
    if (auto brolvek_try_ = __VA_ARGS__; !brolvek_try_)       \
      return std::unexpected(std::move(brolvek_try_).error()); \
  } while (false)
