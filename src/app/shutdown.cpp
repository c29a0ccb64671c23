/*
 * Ends child processes, and stops the server before flushing the kept choices, if any.
 */
#include "app/shutdown.hpp"

#include "config/process.hpp"

namespace app {

void shutdown_children() { config::process::shutdown(); }

void stop_serving(App& app, platform::shell::Server& server) {
  platform::shell::stop(server);
  if (app.kept) app.kept->flush();
}

}  // namespace app
