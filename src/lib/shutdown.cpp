/*
 * Forwards to the process module, which does all the work.
 */
#include "lib/shutdown.hpp"

#include "config/process.hpp"

namespace lib {

void shutdown_children() { config::process::shutdown(); }

}  // namespace lib
