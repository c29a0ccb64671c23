#pragma once
// The application's command table: every command, registered with its arm.
#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"

namespace start::commands {

void register_all(app::Registry& registry);

// about_info: {version, platform, debug_build}.
nlohmann::ordered_json about_info();

}  // namespace start::commands
