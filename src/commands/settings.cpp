/*
 * Answers and changes the interface language, the chosen language model and the cloud API key, and
 * reports on the local model file and the connection. The plain functions do the work and return
 * typed results; the registrations at the end only unpack arguments and call them. The model
 * choice and the key go through the app_setting store, the model always in canonical form. The two
 * calls that contact the cloud service run on the runtime's blocking pool and are registered on
 * the Async arm.
 */
#include "commands/settings.hpp"

#include <algorithm>

#include "clients/llm_catalogue.hpp"
#include "clients/openai.hpp"
#include "commands/args.hpp"
#include "error/try.hpp"
#include "i18n/i18n.hpp"
#include "app/ui_locale.hpp"
#include "app/runtime.hpp"
#include "store/app_setting.hpp"
#include "store/text.hpp"

namespace commands::settings {

using domain::model_config::ModelConfig;
using error::Result;

// Walks back from the end byte by byte, counting a character only on reaching its first byte, so a
// multi-byte character is never cut. For "aé" (61 C3 A9) and n = 1, A9 is passed over, C3 counts,
// and the result is "é". Text shorter than n comes back whole, and n = 0 gives an empty string.
std::string last_chars(std::string_view text, std::size_t n) {
  std::size_t start = text.size();
  for (std::size_t taken = 0; taken < n && start > 0;) {
    --start;
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++taken;
  }
  return std::string(text.substr(start));
}

KeyStatus key_status(const std::optional<std::string>& key) {
  // No key gives the defaults: present is false and the hint is empty.
  if (!key) return {};
  return {true, last_chars(*key, 4)};
}

std::vector<LlmModelInfo> list_llm_models() {
  std::vector<LlmModelInfo> rows;
  for (const auto& row : clients::llm::catalogue()) {
    // The values are matched to LlmModelInfo by position, so the order must follow its members.
    // The cloud flag fills three of them: the provider, needs_network and needs_key.
    rows.push_back({std::string(row.id), row.cloud ? "openai" : "local", std::string(row.label), std::string(row.blurb),
                    row.cloud, row.cloud, row.is_default, row.est_cost_per_hour_usd});
  }
  return rows;
}

LocalModelStatus local_model_status() {
  const auto path =
      clients::llm::local_model_paths(clients::llm::lookup_catalog({"local", std::string(clients::llm::kLocalModelId)}))
          .model_path;
  // With an error code the check does not throw; a path that cannot be examined counts as not
  // present.
  std::error_code ec;
  return {path.filename().string(), path.parent_path().string(), std::filesystem::is_regular_file(path, ec)};
}

Result<LlmModelChoice> default_llm_model(db::Db& db) {
  BROLVEK_TRY(stored, store::app_setting::default_llm_model(db));
  // The first star opens the result, which the macro has already checked for failure; what is
  // inside is an optional, empty when the user has chosen nothing.
  if (!*stored) return LlmModelChoice{false, domain::model_config::default_model()};
  // Made canonical on reading too, so a stored value in another form is answered the same way as a
  // fresh choice.
  return LlmModelChoice{true, clients::llm::canonical_model_config(**stored)};
}

Result<LlmModelChoice> set_default_llm_model(db::Db& db, const ModelConfig& model) {
  // The same canonical value is stored and answered, so the caller sees what was kept and not what
  // it sent.
  const auto canonical = clients::llm::canonical_model_config(model);
  BROLVEK_TRY_VOID(store::app_setting::set_default_llm_model(db, canonical));
  return LlmModelChoice{true, canonical};
}

Result<KeyStatus> openai_key_status(db::Db& db) {
  BROLVEK_TRY(key, store::app_setting::openai_api_key(db));
  return key_status(*key);
}

// The key travels in a request header line: a space, a line break or any
// character outside visible ASCII would break that line, or add lines of its own.
bool usable_key(std::string_view key) {
  // Bytes from 0x80 up fail whether char is signed or not: as negative numbers they are below ' ',
  // as positive ones above 0x7f. An empty key would pass, so callers must test for that first.
  return std::ranges::all_of(key, [](char c) { return c > ' ' && c < 0x7f; });
}

Result<KeyStatus> set_openai_api_key(db::Db& db, std::string_view key) {
  // Trimming comes first, so blanks around a pasted key do no harm while one inside it, as in "ab
  // cd", is refused as malformed. A key of blanks alone ends up empty and is reported as missing.
  const auto trimmed = store::text::trim(key);
  if (trimmed.empty()) return error::fail(error::invalid_input(i18n::Msg{"error.openai.keyRequired", {}}));
  if (!usable_key(trimmed)) return error::fail(error::invalid_input(i18n::Msg{"error.openai.keyMalformed", {}}));
  BROLVEK_TRY_VOID(store::app_setting::set_openai_api_key(db, trimmed));
  // Built from the trimmed key, the text that was stored.
  return KeyStatus{true, last_chars(trimmed, 4)};
}

Result<KeyStatus> clear_openai_api_key(db::Db& db) {
  BROLVEK_TRY_VOID(store::app_setting::clear_openai_api_key(db));
  // The environment may still supply a key.
  return openai_key_status(db);
}

Result<void> test_openai_api_key(app::App& app, db::Db& db) {
  BROLVEK_TRY(key, store::app_setting::openai_api_key(db));
  if (!*key) return error::fail(error::invalid_input(i18n::Msg{"error.openai.keyMissing", {}}));
  constexpr std::string_view kArea = "key test";
  // The key is moved into the task, which then owns its text; it must not be read from the outer
  // variable afterwards.
  auto tested = app::runtime::blocking(app.runtime, kArea, [key = std::move(**key)] {
    return clients::openai::test_key(key);
  });
  // The key test fails only with cloud kinds: an Internal error is the blocking task's own.
  if (!tested && tested.error().kind == error::ErrorKind::Internal) {
    std::string_view cause = tested.error().text;
    // Formatting a failure with an empty cause yields just the wording put in front of a cause.
    // Removing it keeps that wording out of the new message; a text that does not start with it is
    // kept whole.
    const auto prefix = app::runtime::task_failed(kArea, "").text;
    if (cause.starts_with(prefix)) cause.remove_prefix(prefix.size());
    // The cause is a view into the error held by tested, so it is copied into the new message
    // while that error still exists.
    return error::fail(error::internal("the check could not be run: " + std::string(cause)));
  }
  // Success and the cloud's own errors pass through unchanged.
  return tested;
}

bool check_online(app::App& app) {
  auto reachable =
      app::runtime::blocking(app.runtime, "online check", [] { return Result<bool>(clients::openai::is_reachable()); });
  // The first test guards the second: a failed task holds no value to read, and it counts as
  // offline.
  return reachable && *reachable;
}

namespace {

using app::Arm;
using app::Call;
using app::Reply;

// The cloud API key a user types.
struct KeyArgs {
  // The byte limit is part of the type, so the handler has no length check of its own.
  app::BoundedText<app::args::kMaxKeyBytes> key;
};
constexpr auto describe_json(const KeyArgs*) {
  return json::record::record<KeyArgs>("KeyArgs", json::record::field("key", &KeyArgs::key));
}

struct LocaleArgs {
  i18n::Locale locale = i18n::Locale::En;
};
constexpr auto describe_json(const LocaleArgs*) {
  return json::record::record<LocaleArgs>("LocaleArgs", json::record::field("locale", &LocaleArgs::locale));
}

struct ModelArgs {
  ModelConfig model;
};
constexpr auto describe_json(const ModelArgs*) {
  return json::record::record<ModelArgs>("ModelArgs", json::record::field("model", &ModelArgs::model));
}

}  // namespace

// on_db is used where a handler needs the database; the others take the app directly. Plain values
// are wrapped in Result so that they share the handler shape of calls that can fail.
void register_commands(app::Registry& registry) {
  using app::NoArgs;
  using args::on_db;
  app::register_typed<NoArgs>(registry, "get_ui_locale", Arm::Sync, [](app::App&, const Call&, const NoArgs&) {
    return Result<std::string>(std::string(i18n::code(i18n::current_locale())));
  });
  app::register_typed<LocaleArgs>(registry, "set_ui_locale", Arm::Sync,
                                 on_db([](db::Db& db, const LocaleArgs& a) { return app::set_ui_locale(db, a.locale); }));
  app::register_typed<NoArgs>(registry, "list_llm_models", Arm::Sync,
                              [](app::App&, const Call&, const NoArgs&) { return Result<std::vector<LlmModelInfo>>(list_llm_models()); });
  app::register_typed<NoArgs>(registry, "local_model_status", Arm::Sync,
                              [](app::App&, const Call&, const NoArgs&) { return Result<LocalModelStatus>(local_model_status()); });
  app::register_typed<NoArgs>(registry, "default_llm_model", Arm::Sync,
                              on_db([](db::Db& db, const NoArgs&) { return default_llm_model(db); }));
  app::register_typed<ModelArgs>(registry, "set_default_llm_model", Arm::Sync,
                                 on_db([](db::Db& db, const ModelArgs& a) { return set_default_llm_model(db, a.model); }));
  app::register_typed<NoArgs>(registry, "openai_key_status", Arm::Sync,
                              on_db([](db::Db& db, const NoArgs&) { return openai_key_status(db); }));
  app::register_typed<KeyArgs>(registry, "set_openai_api_key", Arm::Sync,
                               on_db([](db::Db& db, const KeyArgs& a) { return set_openai_api_key(db, a.key.text); }));
  app::register_typed<NoArgs>(registry, "clear_openai_api_key", Arm::Sync,
                              on_db([](db::Db& db, const NoArgs&) { return clear_openai_api_key(db); }));
  // This handler takes the app as well as the database, since the test needs the runtime to run
  // on.
  app::register_typed<NoArgs>(registry, "test_openai_api_key", Arm::Async,
                              on_db([](app::App& app, db::Db& db, const NoArgs&) { return test_openai_api_key(app, db); }));
  app::register_typed<NoArgs>(registry, "check_online", Arm::Async,
                              [](app::App& app, const Call&, const NoArgs&) { return Result<bool>(check_online(app)); });
}

}  // namespace commands::settings
