#include "commands/args.hpp"

#include <fmt/format.h>

namespace commands::args {

std::expected<db::Db*, lib::Reply> database(lib::App& app, const lib::Call& call) {
  if (!app.db) return std::unexpected(lib::reply_refused(fmt::format("state `Db` is not managed for command `{}`", call.command)));
  return &*app.db;
}

std::expected<Page, lib::Reply> page(const lib::Call& call) {
  auto offset = lib::required(call, "offset", lib::args::u32);
  if (!offset) return std::unexpected(offset.error());
  auto limit = lib::required(call, "limit", lib::args::u32);
  if (!limit) return std::unexpected(limit.error());
  return Page{*offset, *limit};
}

std::expected<std::string, std::string> one_of(const nlohmann::json& value, std::initializer_list<std::string_view> variants) {
  auto text = lib::args::text(value);
  if (!text) return text;
  std::string expected;
  for (const auto variant : variants) {
    if (*text == variant) return text;
    expected += expected.empty() ? "" : ", ";
    expected += fmt::format("`{}`", variant);
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", *text, expected));
}

}  // namespace commands::args
