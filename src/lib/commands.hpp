#pragma once
// The application's command table: every command, registered with its arm.
#include <nlohmann/json.hpp>

#include "lib/dispatcher.hpp"

namespace lib::commands {

void register_all(Registry& registry);

// about_info: {version, platform, debug_build}.
nlohmann::ordered_json about_info();

}  // namespace lib::commands
