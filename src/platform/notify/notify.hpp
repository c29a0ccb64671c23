#pragma once
// Desktop notifications through the session's notification service; skipped
// without a word when no service answers.
#include <string>

namespace platform::notify {

// True when the notification was handed to a notification service.
bool show(const std::string& title, const std::string& body);

}  // namespace platform::notify
