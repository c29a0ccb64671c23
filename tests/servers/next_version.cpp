// A later version of the application, for the test package an update installs.
#include "lib/context.hpp"

namespace lib {
const std::string_view kVersion = BROLVEK_NEXT_VERSION;
}
