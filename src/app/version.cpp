// The version of this build. Nothing else is defined here: a test executable
// links its own definition in place of this one.
#include "app/context.hpp"

namespace app {
const std::string_view kVersion = BROLVEK_VERSION;
}
