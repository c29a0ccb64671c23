#pragma once
// Carries command calls from the loopback server to the dispatcher: the
// access table first, then the shell's own "plugin:" commands or the
// application's commands, and one reply per call.
#include <cstddef>
#include <string>
#include <string_view>

#include "lib/dispatcher.hpp"
#include "platform/shell/server.hpp"

namespace lib::bridge {

// One call from our own page (the server has checked session and origin).
platform::shell::IpcReply handle(App& app, const Registry& registry, const std::string& command,
                                 const std::string& body);

// The routes of the loopback server for this application; a command's body
// is bounded by its registry entry.
platform::shell::Routes routes(App& app, const Registry& registry);

}  // namespace lib::bridge
