/*
 * Answers both questions from /proc in two steps: the kernel's TCP tables give the inodes of the
 * sockets listening on a port, then the descriptor links of a group's processes show whether one
 * of them holds such an inode. Each call reads the tables afresh and keeps nothing. A table that
 * cannot be opened adds no inodes.
 */
#include "platform/listening.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace platform::listening {

namespace {

constexpr std::string_view kListenState = "0A";

// Inodes of the sockets listening on `port`, from one /proc/net table.
void listening_inodes(const char* table, std::uint16_t port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The queue pair and the timer pair are each joined by a colon, so each reads as one word and
    // the inode comes tenth. Shorter lines are skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos || state != kListenState) continue;
    // The port is in hexadecimal after the last colon: "0100007F:1F90" gives 1F90, which is 8080.
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
  }
}

std::set<std::string> listening_inodes(std::uint16_t port) {
  std::set<std::string> inodes;
  listening_inodes("/proc/net/tcp", port, inodes);
  listening_inodes("/proc/net/tcp6", port, inodes);
  return inodes;
}

// The process group of a process, from the fifth field of /proc/<pid>/stat.
pid_t process_group_of(const std::filesystem::path& proc_entry) {
  std::ifstream in(proc_entry / "stat");
  std::string stat;
  std::getline(in, stat);
  const auto name_end = stat.rfind(')');  // the command name may hold blanks
  // -1 can match no caller's group, because group_listens_on turns away zero and negative ids.
  if (name_end == std::string::npos) return -1;
  std::istringstream rest(stat.substr(name_end + 1));
  std::string state;
  pid_t parent = 0, group = -1;
  rest >> state >> parent >> group;
  return group;
}

bool holds_any(const std::filesystem::path& proc_entry, const std::set<std::string>& inodes) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(proc_entry / "fd", ec)) {
    const auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (ec) continue;
    const auto text = target.string();
    // "socket:[48213]" has 14 characters, so 5 are taken from position 8: "48213".
    if (text.starts_with("socket:[") && inodes.contains(text.substr(8, text.size() - 9))) return true;
  }
  return false;
}

}  // namespace

bool is_listened_on(std::uint16_t port) { return !listening_inodes(port).empty(); }

bool group_listens_on(pid_t pgid, std::uint16_t port) {
  if (pgid <= 0) return false;
  const auto inodes = listening_inodes(port);
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The group is compared first, so descriptors are listed only for the group's own processes.
    if (process_group_of(entry.path()) == pgid && holds_any(entry.path(), inodes)) return true;
  }
  return false;
}

}  // namespace platform::listening
