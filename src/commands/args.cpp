/*
 * Hands commands the open database, or the refusal to answer with while there is none, and checks
 * a text argument against a fixed list.
 */
#include "commands/args.hpp"

#include <fmt/format.h>


namespace commands::args {

std::expected<db::Db*, app::Reply> database(app::App& app, const app::Call& call) {
  if (!app.db) return std::unexpected(app::reply_refused(fmt::format("state `Db` is not managed for command `{}`", call.command)));
  return &*app.db;
}

std::expected<std::string, std::string> one_of(const nlohmann::json& value, std::initializer_list<std::string_view> variants) {
  auto text = app::args::text(value);
  if (!text) return text;
  // Grows as variants fail to match, so a refusal can name them; for image and song it ends as
  // both names parted by a comma.
  std::string expected;
  for (const auto variant : variants) {
    if (*text == variant) return text;
    expected += expected.empty() ? "" : ", ";
    expected += fmt::format("`{}`", variant);
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", *text, expected));
}

}  // namespace commands::args
