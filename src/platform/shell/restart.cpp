/*
 * Records the arguments and executable path at startup, then replaces the process image with them
 * on request. remember_arguments must run early: once the file is replaced, the link no longer
 * gives its plain path.
 */
#include "platform/shell/restart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace platform::shell {

namespace {
std::vector<std::string> g_arguments;
std::filesystem::path g_executable;
}

void remember_arguments(int argc, char** argv) {
  g_arguments.assign(argv, argv + argc);
  std::error_code ec;
  g_executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) g_executable.clear();
}

const std::filesystem::path& executable_path() { return g_executable; }

error::Result<void> restart() {
  std::vector<char*> argv;
  std::string self = "brolvek";
  if (g_arguments.empty()) argv.push_back(self.data());
  // These pointers borrow from the global strings, which must stay unchanged until execv.
  for (auto& a : g_arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string program = g_executable.empty() ? std::string("/proc/self/exe") : g_executable.string();
  ::execv(program.c_str(), argv.data());
  // Saved at once, because building the message could overwrite errno.
  const int code = errno;
  return error::fail(error::internal(std::string("restart failed: ") + std::strerror(code)));
}

}  // namespace platform::shell
