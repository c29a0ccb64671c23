#pragma once
// The exit step: stops every child process the application started, then the
// server, and keeps what the page changed last.
#include "app/state.hpp"
#include "platform/shell/server.hpp"

namespace app {

// Marks the child-process registry as shutting down and kills every child.
// Safe to call more than once.
void shutdown_children();

// Stops the server, so no change comes in any more, and waits until the
// interface's kept choices are on disk: the process ends without running
// destructors, and a choice made just before the stop would be lost.
void stop_serving(App& app, platform::shell::Server& server);

}  // namespace app
