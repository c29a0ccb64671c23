/*
 * Puts an interface language into effect, either on a change at run time or at startup, with both
 * ways reading or writing the same setting and ending in i18n::set_current_locale.
 */
#include "app/ui_locale.hpp"

#include <cstdio>

#include "store/app_setting.hpp"

namespace app {

error::Result<void> set_ui_locale(db::Db& db, i18n::Locale locale) {
  if (auto stored = store::app_setting::set(db, store::app_setting::kUiLocale, i18n::code(locale)); !stored) return stored;
  i18n::set_current_locale(locale);
  return {};
}

i18n::Locale startup_locale(const error::Result<std::optional<std::string>>& stored, std::optional<i18n::Locale> system) {
  if (!stored) {
    std::fprintf(stderr, "startup: failed to read the interface language: %s\n",
                 error::display(stored.error()).c_str());
  } else if (*stored) {
    // A stored tag that names no known language falls through to the system's choice, silently,
    // just as an absent setting does.
    if (auto chosen = i18n::parse_locale_tag(**stored)) return *chosen;
  }
  return system.value_or(i18n::Locale::En);
}

i18n::Locale apply_startup_locale(db::Db& db) {
  const auto locale = startup_locale(store::app_setting::get(db, store::app_setting::kUiLocale), i18n::system_language());
  i18n::set_current_locale(locale);
  return locale;
}

}  // namespace app
