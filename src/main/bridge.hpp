#pragma once
// Carries command calls from the loopback server to the dispatcher: the
// access table first, then the shell's own "plugin:" commands or the
// application's commands, and one reply per call.
#include <cstddef>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "platform/shell/server.hpp"

namespace start::bridge {

// One call from our own page (the server has checked session and origin).
platform::shell::IpcReply handle(app::App& app, const app::Registry& registry, const std::string& command,
                                 const std::string& body);

// The routes of the loopback server for this application; a command's body
// is bounded by its registry entry.
platform::shell::Routes routes(app::App& app, const app::Registry& registry);

}  // namespace start::bridge
