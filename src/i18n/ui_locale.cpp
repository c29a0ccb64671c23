#include "i18n/ui_locale.hpp"

#include "store/app_setting.hpp"

namespace i18n {

error::Result<void> set_ui_locale(db::Db& db, Locale locale) {
  if (auto stored = store::app_setting::set(db, store::app_setting::kUiLocale, code(locale)); !stored) return stored;
  set_current_locale(locale);
  return {};
}

}  // namespace i18n
