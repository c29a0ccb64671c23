#pragma once
// Files for the loopback asset host: bytes that differ by seed, their digest,
// and a host manifest listing them.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/sha256.hpp"

namespace test_support {

inline std::string asset_bytes(std::size_t size, char seed = 'a') {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
  return out;
}

inline std::string sha256_of(const std::string& bytes) {
  config::sha256::Hasher hasher;
  hasher.update(bytes.data(), bytes.size());
  return hasher.hex();
}

// {"files":[{"path","size","sha256"}...]} for (manifest path, bytes) pairs.
inline std::string host_manifest(const std::vector<std::pair<std::string, std::string>>& files) {
  auto listed = nlohmann::ordered_json::array();
  for (const auto& [path, bytes] : files)
    listed.push_back({{"path", path}, {"size", bytes.size()}, {"sha256", sha256_of(bytes)}});
  return nlohmann::ordered_json{{"files", listed}}.dump();
}

}  // namespace test_support
