#pragma once
// Processes found by a marker in their environment ("NAME=value"): an
// application started with the marker and everything it started keep it,
// even after they were adopted by another parent.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

struct MarkedProcess {
  pid_t pid = 0;
  std::uint64_t rss_kb = 0;  // resident memory now
  std::string name;          // the short command name
  // Clock ticks of user and system time of the process and of the children
  // it has waited for: summed over a tree, the tree's work so far.
  std::uint64_t cpu_ticks = 0;
  std::uint64_t own_ticks = 0;  // the process's own user and system time
  pid_t parent = 0;
  std::string exe;  // the program it runs: a child not yet past its exec runs its parent's
};

// What /proc/<pid>/stat says of a process's name, parent and work.
struct StatFields {
  std::string name;
  pid_t parent = 0;
  std::uint64_t utime = 0, stime = 0, cutime = 0, cstime = 0;  // clock ticks
};

// None when the process is gone or its line does not read.
inline std::optional<StatFields> read_stat(const std::filesystem::path& process_dir) {
  std::ifstream stat(process_dir / "stat");
  const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatFields out;
  out.name = line.substr(open + 1, close - open - 1);
  // After the name in parentheses: state, parent, then 9 fields up to utime,
  // stime, cutime and cstime.
  std::istringstream fields(line.substr(close + 1));
  std::string skip;
  fields >> skip >> out.parent;
  for (int i = 0; i < 9; ++i) fields >> skip;
  fields >> out.utime >> out.stime >> out.cutime >> out.cstime;
  return out;
}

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
    MarkedProcess process;
    process.pid = std::stoi(name);
    bool zombie = false;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("State:")) zombie = line.find('Z') != std::string::npos;
      if (line.starts_with("VmRSS:")) process.rss_kb = std::stoull(line.substr(6));
    }
    if (zombie) continue;
    if (const auto stat = read_stat(entry.path())) {
      process.name = stat->name;
      process.parent = stat->parent;
      process.own_ticks = stat->utime + stat->stime;
      process.cpu_ticks = stat->utime + stat->stime + stat->cutime + stat->cstime;
    }
    std::error_code no_exe;
    process.exe = std::filesystem::read_symlink(entry.path() / "exe", no_exe).string();
    found.push_back(process);
  }
  return found;
}

}  // namespace test_support
