#pragma once
// Settings commands: the interface language.
#include "lib/dispatcher.hpp"

namespace commands::settings {

void register_commands(lib::Registry& registry);

}  // namespace commands::settings
