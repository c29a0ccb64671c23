#pragma once
// Choosing the interface language: stored in the settings first, so that a
// failed write leaves the language as it was.
#include "db/db.hpp"
#include "error/error.hpp"
#include "i18n/i18n.hpp"

namespace i18n {

error::Result<void> set_ui_locale(db::Db& db, Locale locale);

}  // namespace i18n
