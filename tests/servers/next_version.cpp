// A later version of the application, for the test package an update installs.
#include "app/context.hpp"

namespace app {
const std::string_view kVersion = BROLVEK_NEXT_VERSION;
}
