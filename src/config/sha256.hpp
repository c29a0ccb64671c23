#pragma once
// SHA-256 digests of downloaded files, as 64 lower-case hexadecimal digits.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace config::sha256 {

// An incremental digest.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(const char* data, std::size_t size);
  // The digest of everything fed so far; the hasher is spent afterwards.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Feeds a file's bytes, read in 64 KiB chunks; Io when it cannot be read.
error::Result<void> hash_file(const std::filesystem::path& path, Hasher& hasher);
error::Result<std::string> file_hex(const std::filesystem::path& path);

// Whether two hex digests are the same, ignoring ASCII letter case.
bool same_digest(std::string_view computed, std::string_view expected);

}  // namespace config::sha256
