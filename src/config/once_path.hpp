#pragma once
// A directory published once at start-up (the artifacts and assets roots) and
// only read afterwards, from any thread, without a lock.
#include <atomic>
#include <filesystem>

namespace config::once_path {

class OncePath {
 public:
  // The first call wins; later calls leave the first value and drop theirs.
  void set(std::filesystem::path path);
  // The published path, or nullptr before the first set.
  const std::filesystem::path* get() const { return value_.load(); }

 private:
  std::atomic<const std::filesystem::path*> value_{nullptr};  // never freed: lives for the process
};

// Reads the path; when it was never set, prints `message` and stops the process
// (a start-up ordering mistake, not a runtime condition).
const std::filesystem::path& require(const OncePath& once, const char* message);

}  // namespace config::once_path
