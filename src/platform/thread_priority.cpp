#include "platform/thread_priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform::thread_priority {

namespace {

// PRIO_PROCESS with a thread id addresses that one thread on Linux.
id_t this_thread() { return static_cast<id_t>(::syscall(SYS_gettid)); }

}  // namespace

int current_nice() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, this_thread());
  return errno == 0 ? nice : 0;
}

int lower_current_thread(int steps) {
  const int wanted = std::clamp(current_nice() + std::max(steps, 0), -20, 19);
  (void)::setpriority(PRIO_PROCESS, this_thread(), wanted);
  return current_nice();
}

}  // namespace platform::thread_priority
