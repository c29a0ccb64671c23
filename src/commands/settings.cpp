#include "commands/settings.hpp"

#include "commands/args.hpp"
#include "i18n/i18n.hpp"
#include "i18n/ui_locale.hpp"

namespace commands::settings {

namespace {

using lib::App;
using lib::Arm;
using lib::Call;
using lib::Reply;

Reply get_ui_locale(App&, const Call&) { return lib::reply_ok(nlohmann::json(i18n::code(i18n::current_locale()))); }

Reply set_ui_locale(App& app, const Call& call) {
  auto db = args::database(app, call);
  if (!db) return db.error();
  auto locale = lib::required(call, "locale", i18n::locale_from_value);
  if (!locale) return locale.error();
  return lib::reply_from(i18n::set_ui_locale(**db, *locale));
}

}  // namespace

void register_commands(lib::Registry& registry) {
  lib::register_command(registry, "get_ui_locale", Arm::Sync, get_ui_locale);
  lib::register_command(registry, "set_ui_locale", Arm::Sync, set_ui_locale);
}

}  // namespace commands::settings
