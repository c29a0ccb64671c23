#include "lib/shutdown.hpp"

namespace lib {

// The child-process registry is not part of this build yet; nothing runs
// children, so there is nothing to stop.
void shutdown_children() {}

}  // namespace lib
