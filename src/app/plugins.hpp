#pragma once
// The shell's own "plugin:" commands: events, dialogs, the opener and the
// application facts. The capability table decides beforehand who may call them.
#include "app/dispatcher.hpp"

namespace app::plugins {

// Answers a granted "plugin:" call. A granted command this shell does not
// offer answers the unknown-command text.
Reply run(App& app, const Call& call);

}  // namespace app::plugins
