#pragma once
// Unicode case mapping of UTF-8 text (GLib): the full mapping, so that one
// character may become several ("straße" -> "STRASSE").
#include <string>
#include <string_view>

namespace platform::text_case {

// Invalid UTF-8 is answered unchanged.
std::string to_upper(std::string_view text);

}  // namespace platform::text_case
