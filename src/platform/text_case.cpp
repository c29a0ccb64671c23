/*
 * Validates the bytes first because g_utf8_strup expects valid UTF-8, then copies GLib's allocated
 * result into a std::string and frees it.
 */
#include "platform/text_case.hpp"

#include <glib.h>

namespace platform::text_case {

std::string to_upper(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  gchar* upper = g_utf8_strup(text.data(), static_cast<gssize>(text.size()));
  if (!upper) return std::string(text);
  std::string out(upper);
  g_free(upper);
  return out;
}

}  // namespace platform::text_case
