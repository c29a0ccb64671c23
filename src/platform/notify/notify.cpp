/*
 * Shows a desktop notification through libnotify, which is initialised once, on the first call; a
 * failed start is remembered and not tried again.
 */
#include "platform/notify/notify.hpp"

#include <libnotify/notify.h>

#include <mutex>

namespace platform::notify {

namespace {

bool initialised() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = notify_init("Brolvek"); });
  return ok;
}

}  // namespace

bool show(const std::string& title, const std::string& body) {
  if (!initialised()) return false;
  NotifyNotification* note = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* err = nullptr;
  const bool shown = notify_notification_show(note, &err);
  if (err) g_error_free(err);  // no service on this session: skipped
  // The note's reference belongs to this function whether or not it was shown.
  g_object_unref(note);
  return shown;
}

}  // namespace platform::notify
