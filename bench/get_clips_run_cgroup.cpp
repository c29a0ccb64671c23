/*
 * Finds where the kernel's control groups are mounted, makes a child group there, and reads CPU
 * time from it. Two /proc files give the mount and this process's own group; make_in joins them
 * into the path of the new directory. The same enter_cgroup call moves the process into `dir` and
 * back out to `parent`. It must have left before remove_run_cgroup can succeed, and cgroup_cpu has
 * to read its figure before that, as the counter goes with the directory.
 */
#include "get_clips_run_cgroup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include <fmt/format.h>

namespace get_clips_run {

namespace fs = std::filesystem;

namespace {

// Compares whole items, so "cpu" is not found in "cpuset,cpuacct"; an empty list holds nothing.
bool has_item(std::string_view list, std::string_view item) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (list.substr(0, comma) == item) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

struct Mount {
  fs::path point;
  std::string root;  // the directory of the hierarchy mounted there
};

// Where the hierarchy is mounted, from /proc/self/mountinfo: cgroup2's, or
// the v1 one that carries the cpuacct controller.
std::optional<Mount> hierarchy_mount(bool v2) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    // The number of optional fields before " - " varies from line to line, so the two halves are
    // read apart: the type is the first word after the dash, wherever it falls.
    std::istringstream head(line.substr(0, dash)), tail(line.substr(dash + 3));
    std::string id, parent, device, root, point, type, source, options;
    head >> id >> parent >> device >> root >> point;
    tail >> type >> source >> options;
    if (v2 ? type == "cgroup2" : type == "cgroup" && has_item(options, "cpuacct")) return Mount{point, root};
  }
  return std::nullopt;
}

// This process's group in that hierarchy, from /proc/self/cgroup ("0::/path" for v2).
std::optional<std::string> own_group(bool v2) {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    // Splits at the first two colons only, so a path with a colon in it stays whole.
    const auto first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const auto id = std::string_view(line).substr(0, first);
    const auto controllers = std::string_view(line).substr(first + 1, second - first - 1);
    if (v2 ? id == "0" && controllers.empty() : has_item(controllers, "cpuacct")) return line.substr(second + 1);
  }
  return std::nullopt;
}

std::optional<RunCgroup> make_in(bool v2, std::string& why_not) {
  const char* kind = v2 ? "cgroup v2" : "cgroup v1 cpuacct";
  const auto mount = hierarchy_mount(v2);
  const auto group = own_group(v2);
  if (!mount || !group) {
    why_not += fmt::format("{}: not mounted; ", kind);
    return std::nullopt;
  }
  std::string below = *group;
  // Inside a container the mount may show only part of the hierarchy: with root "/a/b" and group
  // "/a/b/c", the group lies at "/c" below the mount point.
  if (mount->root != "/") {
    if (!below.starts_with(mount->root)) {
      why_not += fmt::format("{}: this process's group {} is outside the mount; ", kind, *group);
      return std::nullopt;
    }
    below = below.substr(mount->root.size());
  }
  // relative_path drops the leading slash; joining an absolute path would discard the mount point.
  RunCgroup out{{}, mount->point / fs::path(below).relative_path(), v2};
  out.dir = out.parent / fmt::format("brolvek-bench-{}", ::getpid());
  std::error_code ec;
  // create_directory returns false with no error for a directory that is already there; that is
  // refused too, since its counter may hold earlier work.
  if (!fs::create_directory(out.dir, ec) || ec) {
    why_not += fmt::format("{}: cannot make {} ({}); ", kind, out.dir.string(), ec ? ec.message() : "it exists");
    return std::nullopt;
  }
  if (!fs::exists(out.dir / (v2 ? "cpu.stat" : "cpuacct.usage"))) {
    why_not += fmt::format("{}: {} counts no CPU time; ", kind, out.dir.string());
    fs::remove(out.dir, ec);
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<RunCgroup> make_run_cgroup(std::string& why_not) {
  // A failed v2 attempt leaves its reason in `why_not` even when v1 then succeeds.
  if (auto group = make_in(true, why_not)) return group;
  return make_in(false, why_not);
}

bool enter_cgroup(const fs::path& dir) {
  const int fd = ::open((dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto pid = std::to_string(::getpid());
  const bool moved = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
  ::close(fd);
  return moved;
}

double cgroup_cpu(const RunCgroup& group) {
  if (!group.v2) {
    std::ifstream in(group.dir / "cpuacct.usage");
    double nanoseconds = 0;
    in >> nanoseconds;
    return nanoseconds / 1e9;
  }
  std::ifstream in(group.dir / "cpu.stat");
  std::string key;
  double value = 0;
  while (in >> key >> value)
    if (key == "usage_usec") return value / 1e6;
  return 0;
}

bool remove_run_cgroup(const RunCgroup& group) {
  using namespace std::chrono_literals;
  // A tool the application left behind may take a moment to end.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The kernel answers EBUSY while the group still has processes, so only that error is tried
  // again.
  for (;;) {
    if (::rmdir(group.dir.c_str()) == 0) return true;
    if (errno != EBUSY || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace get_clips_run
