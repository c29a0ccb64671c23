#pragma once
// Starts the application afresh in place of this process.
#include <filesystem>

#include "error/error.hpp"

namespace platform::shell {

// Remembers the arguments the process was started with and the path of its
// executable, for `restart`.
void remember_arguments(int argc, char** argv);

// Where the running executable was installed when the process started
// (empty when unknown). An update replaces the file at this path.
const std::filesystem::path& executable_path();

// execv of the remembered executable path (so that an update that replaced
// the file starts the new version), else of /proc/self/exe, with the
// remembered arguments; returns only on failure.
error::Result<void> restart();

}  // namespace platform::shell
