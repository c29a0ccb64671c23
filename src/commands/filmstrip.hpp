#pragma once
// The editor's filmstrip: cached thumbnails of a video's preview file over a
// window (pipeline::filmstrip), made on the blocking pool.
#include "app/dispatcher.hpp"

namespace commands::filmstrip {

void register_commands(app::Registry& registry);

}  // namespace commands::filmstrip
