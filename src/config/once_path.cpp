/*
 * Publishes a heap-allocated path by swapping one atomic pointer from null, at most once.
 */
#include "config/once_path.hpp"

#include <cstdio>
#include <cstdlib>

namespace config::once_path {

void OncePath::set(std::filesystem::path path) {
  auto* candidate = new std::filesystem::path(std::move(path));
  const std::filesystem::path* expected = nullptr;
  // A losing candidate was never published, so no reader can hold a pointer to it.
  if (!value_.compare_exchange_strong(expected, candidate)) delete candidate;
}

const std::filesystem::path& require(const OncePath& once, const char* message) {
  if (const auto* path = once.get()) return *path;
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace config::once_path
