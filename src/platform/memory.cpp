/*
 * Asks glibc to trim its free heap memory, with no padding kept.
 */
#include "platform/memory.hpp"

#include <malloc.h>

namespace platform::memory {

void give_back_freed() { ::malloc_trim(0); }

}  // namespace platform::memory
