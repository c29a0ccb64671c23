#pragma once
// Processes found by a marker in their environment ("NAME=value"): an
// application started with the marker and everything it started keep it,
// even after they were adopted by another parent.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace test_support {

struct MarkedProcess {
  pid_t pid = 0;
  std::uint64_t rss_kb = 0;  // resident memory now
};

// The live processes (zombies excepted) whose environment holds `marker`.
inline std::vector<MarkedProcess> marked_processes(const std::string& marker) {
  namespace fs = std::filesystem;
  std::vector<MarkedProcess> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    if (env.find(marker + '\0') == std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    MarkedProcess process{std::stoi(name), 0};
    bool zombie = false;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("State:")) zombie = line.find('Z') != std::string::npos;
      if (line.starts_with("VmRSS:")) process.rss_kb = std::stoull(line.substr(6));
    }
    if (!zombie) found.push_back(process);
  }
  return found;
}

}  // namespace test_support
