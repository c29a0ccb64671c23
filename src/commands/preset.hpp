#pragma once
// Commands over what the user saves for reuse: prompt presets, whole
// configurations, text and caption styles, and remembered censor words.
#include "app/dispatcher.hpp"

namespace commands::preset {

void register_commands(app::Registry& registry);

}  // namespace commands::preset
