#pragma once
// Starts the running executable afresh in place of this process.
#include "error/error.hpp"

namespace platform::shell {

// Remembers the arguments the process was started with, for `restart`.
void remember_arguments(int argc, char** argv);

// execv of /proc/self/exe with the remembered arguments; returns only on failure.
error::Result<void> restart();

}  // namespace platform::shell
