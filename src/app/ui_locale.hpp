#pragma once
// Choosing the interface language: stored in the settings first, so that a
// failed write leaves the language as it was.
#include <optional>
#include <string>

#include "db/db.hpp"
#include "error/error.hpp"
#include "i18n/i18n.hpp"
#include "json/record.hpp"

// A language as the interface names it: its lower-case code.
template <>
struct json::record::Describe<i18n::Locale> {
  static constexpr auto get() {
    using L = i18n::Locale;
    return enumeration<L>("Locale", name(L::En, "en"), name(L::De, "de"), name(L::Fr, "fr"), name(L::It, "it"),
                          name(L::Es, "es"), name(L::Pl, "pl"), name(L::Nl, "nl"), name(L::Ro, "ro"));
  }
};

namespace app {

error::Result<void> set_ui_locale(db::Db& db, i18n::Locale locale);

// The language to start in: the stored "ui_locale" value when it names one
// of the languages, else the system's preferred language, else English. A
// setting that could not be read is reported on standard error.
i18n::Locale startup_locale(const error::Result<std::optional<std::string>>& stored, std::optional<i18n::Locale> system);

// Reads the setting and the system's preference and makes the result the
// current language.
i18n::Locale apply_startup_locale(db::Db& db);

}  // namespace app
