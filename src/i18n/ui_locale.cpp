/*
 * Stores and restores the interface language: startup takes the stored choice, else the system
 * language, else English, and makes it current.
 */
#include "i18n/ui_locale.hpp"

#include <cstdio>

#include "store/app_setting.hpp"

namespace i18n {

error::Result<void> set_ui_locale(db::Db& db, Locale locale) {
  if (auto stored = store::app_setting::set(db, store::app_setting::kUiLocale, code(locale)); !stored) return stored;
  set_current_locale(locale);
  return {};
}

Locale startup_locale(const error::Result<std::optional<std::string>>& stored, std::optional<Locale> system) {
  // A failed read is only logged, so startup still gets a language.
  if (!stored) {
    std::fprintf(stderr, "startup: failed to read the interface language: %s\n",
                 error::display(stored.error()).c_str());
  } else if (*stored) {
    // A stored tag that does not parse falls through to the system language.
    if (auto chosen = parse_locale_tag(**stored)) return *chosen;
  }
  return system.value_or(Locale::En);
}

Locale apply_startup_locale(db::Db& db) {
  const auto locale = startup_locale(store::app_setting::get(db, store::app_setting::kUiLocale), system_language());
  set_current_locale(locale);
  return locale;
}

}  // namespace i18n
