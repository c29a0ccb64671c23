#pragma once
// Who listens on a TCP port of this computer, read from /proc: lets the local
// model server's start trust only a health answer from the process it started.
#include <sys/types.h>

#include <cstdint>

namespace platform::listening {

// True when some socket listens on `port` (IPv4 or IPv6).
bool is_listened_on(std::uint16_t port);

// True when a process of the process group `pgid` holds a socket listening on `port`.
bool group_listens_on(pid_t pgid, std::uint16_t port);

}  // namespace platform::listening
