#pragma once
// Commands over the media library: the user's assets and the built-in items.
#include "lib/dispatcher.hpp"

namespace commands::asset {

void register_commands(lib::Registry& registry);

}  // namespace commands::asset
