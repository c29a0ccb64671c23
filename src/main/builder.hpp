#pragma once
// Assembles and runs the application: context, command table, loopback
// server, setup hook, then the window (or, without a display, the printed
// address) until the window closes or SIGINT/SIGTERM arrives.
namespace start {

// Returns the process's exit status once the application has shut down.
int run(int argc, char** argv);

}  // namespace start
