/*
 * Answers the page's "plugin:" commands by decoding their JSON arguments, calling the dialogs, the
 * opener or the event stream, and wrapping the outcome in a Reply. run picks the handler by the
 * exact command name. A handler that takes arguments decodes them before it acts and returns the
 * decoder's error if one does not fit. Paths chosen in an open or save dialog go through
 * allow_chosen before the page learns of them. The only state held here is the counter for
 * listener ids.
 */
#include "app/plugins.hpp"

#include <atomic>

#include "app/capabilities.hpp"
#include "app/context.hpp"
#include "error/try.hpp"
#include "platform/dialog/dialog.hpp"
#include "platform/opener/opener.hpp"

namespace app::plugins {

namespace {

// Atomic, so that listen calls on different threads get different ids, starting at 1, until 32
// bits wrap round.
std::atomic<std::uint32_t> g_next_listener{1};

args::Decoded<std::vector<platform::dialog::Filter>> filters(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(args::invalid_type(value, "a sequence"));
  std::vector<platform::dialog::Filter> out;
  for (const auto& item : value) {
    if (!item.is_object()) return std::unexpected(args::invalid_type(item, "struct DialogFilter"));
    platform::dialog::Filter f;
    // A missing name, or one that is not a string, is passed over, while an extensions list that
    // does not decode fails the whole call.
    if (auto name = item.find("name"); name != item.end() && name->is_string()) f.name = name->get<std::string>();
    if (auto exts = item.find("extensions"); exts != item.end()) {
      BROLVEK_TRY(list, args::text_list(*exts));
      f.extensions = std::move(*list);
    }
    out.push_back(std::move(f));
  }
  return out;
}

// The "options" object of a dialog call, with the members both kinds share.
struct DialogOptions {
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<platform::dialog::Filter> filters;
};

args::Decoded<DialogOptions> dialog_options(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(args::invalid_type(value, "struct DialogOptions"));
  DialogOptions o;
  // Returns the error text, or none when all is well. A missing member and an explicit null both
  // keep the default, so {"multiple": null} reads like {}.
  const auto flag = [&](const char* key, bool& out) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return std::nullopt;
    auto b = args::boolean(*it);
    if (!b) return b.error();
    out = *b;
    return std::nullopt;
  };
  // Works as flag does, for a text; an empty string counts as given and is stored.
  const auto text = [&](const char* key, std::optional<std::string>& out) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return std::nullopt;
    auto t = args::text(*it);
    if (!t) return t.error();
    out = std::move(*t);
    return std::nullopt;
  };
  // The braces run all four decoders, in this order, before the loop looks at any result. With
  // several bad members, the first one listed is the one reported; the partly filled options are
  // dropped.
  for (auto failure : {flag("directory", o.directory), flag("multiple", o.multiple), text("title", o.title),
                       text("defaultPath", o.default_path)}) {
    if (failure) return std::unexpected(*failure);
  }
  if (auto it = value.find("filters"); it != value.end() && !it->is_null()) {
    BROLVEK_TRY(f, filters(*it));
    o.filters = std::move(*f);
  }
  return o;
}

// Without a window no dialog can be shown (Brolvek opened in a web browser).
// That is a state of this start, not a failure: the page is told so in a
// successful answer, {"no_window": true}, and offers another way.
Reply no_window() { return reply_ok(nlohmann::json{{"no_window", true}}); }

Reply dialog_open(App& app, const Call& call) {
  auto options = optional(call, "options", dialog_options);
  if (!options) return options.error();
  // A call without options behaves like one whose members all have their defaults: one file, no
  // title, no filters.
  const auto o = options->value_or(DialogOptions{});
  platform::dialog::OpenOptions open{o.directory, o.multiple, o.title, {}, o.filters};
  if (o.default_path) open.default_path = *o.default_path;
  const auto answer = platform::dialog::open(open);
  // The answer has two layers: an empty outer one means that no dialog could be shown, an empty
  // inner one that nothing was chosen, which the page receives as null.
  if (!answer) return no_window();
  const auto& chosen = *answer;
  if (!chosen) return reply_ok(nlohmann::json(nullptr));
  // Done for each path before the reply goes out, so that the page cannot use a path ahead of its
  // grant.
  for (const auto& path : *chosen) allow_chosen(app, path);
  // The request decides the shape of the reply, not the number of files: with multiple set, even
  // one path comes back as an array. The single form takes the first path and so needs a list that
  // is not empty.
  if (!o.multiple) return reply_ok(nlohmann::json(chosen->front().string()));
  auto list = nlohmann::json::array();
  for (const auto& path : *chosen) list.push_back(path.string());
  return reply_ok(list);
}

Reply dialog_save(App& app, const Call& call) {
  auto options = optional(call, "options", dialog_options);
  if (!options) return options.error();
  const auto o = options->value_or(DialogOptions{});
  platform::dialog::SaveOptions save{o.title, {}, o.filters};
  if (o.default_path) save.default_path = *o.default_path;
  const auto answer = platform::dialog::save(save);
  if (!answer) return no_window();
  // The same two layers as in dialog_open, but with a single path inside, so the reply is a string
  // or null.
  const auto& chosen = *answer;
  if (!chosen) return reply_ok(nlohmann::json(nullptr));
  allow_chosen(app, *chosen);
  return reply_ok(nlohmann::json(chosen->string()));
}

Reply dialog_message(const Call& call) {
  auto text = required(call, "message", args::text);
  if (!text) return text.error();
  auto title = optional(call, "title", args::text);
  if (!title) return title.error();
  // A call without a title passes an empty one on; what the dialog returns goes to the page as it
  // is.
  return reply_ok(nlohmann::json(platform::dialog::message(title->value_or(""), *text)));
}

Reply open_url(const Call& call) {
  auto url = required(call, "url", args::text);
  if (!url) return url.error();
  auto with = optional(call, "with", args::text);
  if (!with) return with.error();
  // The view points into with, which has to outlive both uses below.
  const auto program = with->has_value() ? std::optional<std::string_view>(**with) : std::nullopt;
  // Decided before the opener is called, so a refused address opens nothing. The program counts
  // only for this decision and the refusal text; the opener receives the address alone.
  if (!capabilities::url_allowed(*url, program)) return reply_refused(capabilities::url_refusal_text(*url, program));
  auto opened = platform::opener::open_url(*url);
  if (!opened) return reply_refused(opened.error().text);
  return Reply{};
}

Reply reveal(const Call& call) {
  auto path = required(call, "path", args::text);
  if (!path) return path.error();
  auto shown = platform::opener::reveal(*path);
  // A failure in the opener comes back as a refusal with the opener's own text, as in open_url.
  if (!shown) return reply_refused(shown.error().text);
  return Reply{};
}

Reply event_emit(App& app, const Call& call) {
  auto name = required(call, "event", args::text);
  if (!name) return name.error();
  // An event sent without a payload carries null.
  const auto payload = call.args.contains("payload") ? call.args.at("payload") : nlohmann::json(nullptr);
  emit(app, *name, payload);
  return Reply{};
}

Reply event_listen(const Call& call) {
  auto name = required(call, "event", args::text);
  if (!name) return name.error();
  // Every event reaches the page's one stream; the id lets the page pair its unlisten.
  return reply_ok(nlohmann::json(g_next_listener.fetch_add(1)));
}

// Only checks the arguments: event_listen stores nothing per listener, so there is nothing to
// remove.
Reply event_unlisten(const Call& call) {
  auto name = required(call, "event", args::text);
  if (!name) return name.error();
  auto id = required(call, "eventId", args::u32);
  if (!id) return id.error();
  return Reply{};
}

}  // namespace

Reply run(App& app, const Call& call) {
  const auto& c = call.command;
  if (c == "plugin:event|listen") return event_listen(call);
  if (c == "plugin:event|unlisten") return event_unlisten(call);
  // Both forms share a handler, which reads just the event and its payload; a target given to
  // emit_to has no effect.
  if (c == "plugin:event|emit" || c == "plugin:event|emit_to") return event_emit(app, call);
  if (c == "plugin:dialog|open") return dialog_open(app, call);
  if (c == "plugin:dialog|save") return dialog_save(app, call);
  if (c == "plugin:dialog|message") return dialog_message(call);
  if (c == "plugin:opener|open_url") return open_url(call);
  if (c == "plugin:opener|reveal_item_in_dir") return reveal(call);
  if (c == "plugin:app|version" || c == "plugin:app|shell_version") return reply_ok(nlohmann::json(std::string(kVersion)));
  if (c == "plugin:app|name") return reply_ok(nlohmann::json(std::string(kProductName)));
  if (c == "plugin:app|identifier") return reply_ok(nlohmann::json(std::string(kIdentifier)));
  return reply_refused(unknown_command_text(c));
}

}  // namespace app::plugins
