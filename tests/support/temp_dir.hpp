#pragma once
// Temporary folders that tests and benchmarks remove after themselves, in the
// temporary folder ($TMPDIR, else /tmp). Every test case runs in a process of
// its own, so a folder made per process and left behind is one per case:
// thousands of them, tens of gigabytes, per suite run.
//
// A folder is named "<prefix>-<pid>-XXXXXX". One left by a process that
// ended without its cleanup (killed by its timeout, say) is removed by the
// next process that makes a folder with the same prefix.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

namespace temp_dir_detail {

namespace fs = std::filesystem;

// Folders to remove at exit, each with the process that asked: a forked
// child that exits leaves its parent's folders alone.
struct Pending {
  std::mutex mutex;
  std::vector<std::pair<pid_t, fs::path>> dirs;
};

inline void remove_pending();

inline Pending& pending() {
  // Never destroyed: the exit handler may run after static destructors.
  static Pending* const p = [] {
    auto* made = new Pending;
    std::atexit(remove_pending);
    return made;
  }();
  return *p;
}

inline void remove_pending() {
  Pending& all = pending();
  std::lock_guard lock(all.mutex);
  for (const auto& [owner, dir] : all.dirs) {
    std::error_code ignored;
    if (owner == ::getpid()) fs::remove_all(dir, ignored);
  }
}

// The process that made `name` ("<prefix>-<pid>-XXXXXX"), or 0 when it is
// no such name.
inline pid_t maker_of(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() < prefix.size() + 9 || name[prefix.size()] != '-') return 0;
  name.remove_prefix(prefix.size() + 1);
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || name.size() - dash - 1 != 6) return 0;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + dash, pid);
  return error == std::errc{} && end == name.data() + dash ? pid : 0;
}

// Removes this user's folders of `prefix` whose process has ended.
inline void sweep_ended(std::string_view prefix) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    const pid_t maker = maker_of(entry.path().filename().string(), prefix);
    struct stat info {};
    if (maker <= 0 || ::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
      continue;
    if (::kill(maker, 0) == -1 && errno == ESRCH) fs::remove_all(entry.path(), ec);
  }
}

// Sweeps each prefix once per process.
inline void sweep_once(std::string_view prefix) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> swept;
  std::lock_guard lock(mutex);
  if (swept.contains(prefix)) return;
  swept.emplace(prefix);
  sweep_ended(prefix);
}

}  // namespace temp_dir_detail

// A new folder "<prefix>-<pid>-XXXXXX" that no other process has.
inline std::filesystem::path make_temp_dir(std::string_view prefix) {
  temp_dir_detail::sweep_once(prefix);
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(::getpid()) + "-XXXXXX"))
          .string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder " + pattern);
  return pattern;
}

// Removes `dir`, with everything in it, when this process exits normally
// (after failed assertions too).
inline void remove_at_exit(const std::filesystem::path& dir) {
  auto& all = temp_dir_detail::pending();
  std::lock_guard lock(all.mutex);
  all.dirs.emplace_back(::getpid(), dir);
}

// A new folder for the rest of this process, removed when it exits: for what
// a process sets once (the assets and artifacts roots) and its cases share.
inline std::filesystem::path process_temp_dir(std::string_view prefix) {
  auto dir = make_temp_dir(prefix);
  remove_at_exit(dir);
  return dir;
}

// A new folder "<prefix>-XXXXXX" that outlives its process for a look
// afterwards: its name carries no maker, so no later sweep takes it.
inline std::filesystem::path kept_temp_dir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder " + pattern);
  return pattern;
}

// A folder kept across runs on purpose, "<name>-<uid>": one per user, shared
// by every process, for fixtures that are slow to make and never change.
inline std::filesystem::path kept_dir(std::string_view name) {
  auto dir = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getuid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// A new folder for one scope (a test case, a fixture), removed when it ends.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "brolvek-test") : path_(make_temp_dir(prefix)) {}
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
