#include "platform/shell/restart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace platform::shell {

namespace {
std::vector<std::string> g_arguments;
}

void remember_arguments(int argc, char** argv) { g_arguments.assign(argv, argv + argc); }

error::Result<void> restart() {
  std::vector<char*> argv;
  std::string self = "brolvek";
  if (g_arguments.empty()) argv.push_back(self.data());
  for (auto& a : g_arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  const int code = errno;
  return error::fail(error::internal(std::string("restart failed: ") + std::strerror(code)));
}

}  // namespace platform::shell
