#include "main/bridge.hpp"

#include <future>
#include <memory>

#include <fmt/format.h>

#include "commands/support/support.hpp"
#include "json/record.hpp"
#include "app/capabilities.hpp"
#include "app/kept_storage.hpp"
#include "app/plugins.hpp"

namespace start::bridge {

namespace {

platform::shell::IpcReply to_http(const app::Reply& reply) { return {reply.ok ? 200 : 400, reply.body}; }

app::Reply refused(std::string_view text) { return app::reply_refused(text); }

// The kept storage's answer, or its failure's text as a JSON string.
platform::shell::IpcReply kept_storage_reply(const error::Result<std::string>& json_text) {
  if (json_text) return {200, *json_text};
  return {400, nlohmann::json(json_text.error().text).dump()};
}

}  // namespace

platform::shell::IpcReply handle(app::App& app, const app::Registry& registry, const std::string& command,
                                 const std::string& body) {
  // Calls reach the server only from our own page in the main window.
  if (auto refusal = app::capabilities::refusal(command, app::capabilities::kMainWindow, true)) return to_http(refused(*refusal));

  app::Call call{command, {}};
  // The record reader refuses nesting past its limit, so no copy or dump of
  // the arguments can run out of stack later.
  if (auto failure = json::record::read_into(body, call.args)) {
    return to_http(refused(fmt::format("invalid args for command `{}`: {}", command, *failure)));
  }
  if (!call.args.is_object()) {
    return to_http(refused(fmt::format("invalid args for command `{}`: {}", command, app::args::invalid_type(call.args, "a map"))));
  }

  // Nothing is handled before the setup hook has returned.
  app::wait_for_gate(app);
  if (command.starts_with("plugin:")) return to_http(app::plugins::run(app, call));

  auto promise = std::make_shared<std::promise<app::Reply>>();
  auto future = promise->get_future();
  const bool known = app::invoke_handler(app, registry, std::move(call),
                                    [promise](app::Reply reply) { promise->set_value(std::move(reply)); });
  if (!known) return to_http(refused(app::unknown_command_text(command)));
  return to_http(future.get());
}

static_assert(app::kDocumentBody <= platform::shell::kMaxBodyBytes, "the server reads no body past its own cap");

platform::shell::Routes routes(app::App& app, const app::Registry& registry) {
  platform::shell::Routes r;
  r.body_limit = [&registry](std::string_view command) { return body_limit(registry, command); };
  r.events = &app.events;
  r.ipc = [&app, &registry](const std::string& command, const std::string& body) {
    return handle(app, registry, command, body);
  };
  // Conversation images load from the support service's own address only.
  r.image_origin = [&app]() -> std::optional<std::string> {
    app::wait_for_gate(app);
    return app.db ? commands::support::service_origin(*app.db) : std::nullopt;
  };
  r.file_allowed = [&app](const std::filesystem::path& requested, const std::filesystem::path& canonical) {
    return file_allowed(app, requested, canonical);
  };
  if (!app.kept) app.kept = std::make_shared<app::kept_storage::Keeper>(app::kept_storage::file_in(app.data_dir));
  auto keeper = app.kept;
  r.kept_storage = [keeper] { return kept_storage_reply(keeper->json()); };
  r.keep_storage = [keeper](const std::string& change) {
    auto revision = keeper->change(change);
    if (!revision) return kept_storage_reply(error::fail(std::move(revision.error())));
    return kept_storage_reply(json::record::write(nlohmann::json{{"revision", *revision}}));
  };
  return r;
}

}  // namespace start::bridge
