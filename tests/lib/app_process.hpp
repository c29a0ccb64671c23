#pragma once
// The real executable in a child process, for start-up tests.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

struct AppProcess {
  pid_t pid = -1;
  int out = -1;                    // read end of its standard output
  std::filesystem::path err_file;  // where its standard error goes
  std::string url;                 // the one-time address it printed
};

// Runs `argv` (argv[0] a path) with `env` entries ("NAME=value") added to
// this process's environment; standard error goes to `err_file`.
AppProcess spawn_app(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::filesystem::path& err_file);

// Waits until the process prints its address; false when it exits or the time runs out.
bool wait_for_url(AppProcess& app, std::chrono::seconds limit);

// Sends SIGTERM and returns the wait status.
int stop_app(AppProcess& app);

std::string read_file(const std::filesystem::path& path);

}  // namespace test_support
