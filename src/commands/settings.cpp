#include "commands/settings.hpp"

#include <algorithm>

#include "clients/llm_catalogue.hpp"
#include "clients/openai.hpp"
#include "commands/args.hpp"
#include "i18n/i18n.hpp"
#include "i18n/ui_locale.hpp"
#include "lib/runtime.hpp"
#include "store/app_setting.hpp"
#include "store/text.hpp"

namespace commands::settings {

using domain::model_config::ModelConfig;
using error::Result;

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
  if (!key) return {};
  return {true, last_chars(*key, 4)};
}

nlohmann::ordered_json to_json(const KeyStatus& status) {
  nlohmann::ordered_json out;
  out["present"] = status.present;
  out["hint"] = status.hint;
  return out;
}

nlohmann::ordered_json to_json(const LlmModelChoice& choice) {
  nlohmann::ordered_json out;
  out["chosen"] = choice.chosen;
  out["model"] = {{"provider", choice.model.provider}, {"model", choice.model.model}};
  return out;
}

nlohmann::ordered_json list_llm_models() {
  auto rows = nlohmann::ordered_json::array();
  for (const auto& row : clients::llm::catalogue()) {
    nlohmann::ordered_json info;
    info["id"] = row.id;
    info["provider"] = row.cloud ? "openai" : "local";
    info["label"] = row.label;
    info["blurb"] = row.blurb;
    info["needs_network"] = row.cloud;
    info["needs_key"] = row.cloud;
    info["is_default"] = row.is_default;
    info["est_cost_per_hour_usd"] = row.est_cost_per_hour_usd ? nlohmann::ordered_json(*row.est_cost_per_hour_usd) : nullptr;
    rows.push_back(std::move(info));
  }
  return rows;
}

nlohmann::ordered_json local_model_status() {
  const auto path =
      clients::llm::local_model_paths(clients::llm::lookup_catalog({"local", std::string(clients::llm::kLocalModelId)}))
          .model_path;
  std::error_code ec;
  nlohmann::ordered_json out;
  out["file"] = path.filename().string();
  out["dir"] = path.parent_path().string();
  out["present"] = std::filesystem::is_regular_file(path, ec);
  return out;
}

Result<LlmModelChoice> default_llm_model(db::Db& db) {
  auto stored = store::app_setting::default_llm_model(db);
  if (!stored) return error::fail(stored.error());
  if (!*stored) return LlmModelChoice{false, domain::model_config::default_model()};
  return LlmModelChoice{true, clients::llm::canonical_model_config(**stored)};
}

Result<LlmModelChoice> set_default_llm_model(db::Db& db, const ModelConfig& model) {
  const auto canonical = clients::llm::canonical_model_config(model);
  if (auto stored = store::app_setting::set_default_llm_model(db, canonical); !stored) return error::fail(stored.error());
  return LlmModelChoice{true, canonical};
}

Result<KeyStatus> openai_key_status(db::Db& db) {
  auto key = store::app_setting::openai_api_key(db);
  if (!key) return error::fail(key.error());
  return key_status(*key);
}

// The key travels in a request header line: a space, a line break or any
// character outside visible ASCII would break that line, or add lines of its own.
bool usable_key(std::string_view key) {
  return std::ranges::all_of(key, [](char c) { return c > ' ' && c < 0x7f; });
}

Result<KeyStatus> set_openai_api_key(db::Db& db, std::string_view key) {
  const auto trimmed = store::text::trim(key);
  if (trimmed.empty()) return error::fail(error::invalid_input(i18n::Msg{"error.openai.keyRequired", {}}));
  if (!usable_key(trimmed)) return error::fail(error::invalid_input(i18n::Msg{"error.openai.keyMalformed", {}}));
  if (auto stored = store::app_setting::set_openai_api_key(db, trimmed); !stored) return error::fail(stored.error());
  return KeyStatus{true, last_chars(trimmed, 4)};
}

Result<KeyStatus> clear_openai_api_key(db::Db& db) {
  if (auto removed = store::app_setting::clear_openai_api_key(db); !removed) {
    return error::fail(removed.error());
  }
  // The environment may still supply a key.
  return openai_key_status(db);
}

Result<void> test_openai_api_key(lib::App& app, db::Db& db) {
  auto key = store::app_setting::openai_api_key(db);
  if (!key) return error::fail(key.error());
  if (!*key) return error::fail(error::invalid_input(i18n::Msg{"error.openai.keyMissing", {}}));
  constexpr std::string_view kArea = "key test";
  auto tested = lib::runtime::blocking(app.runtime, kArea, [key = std::move(**key)] {
    return clients::openai::test_key(key);
  });
  // The key test fails only with cloud kinds: an Internal error is the blocking task's own.
  if (!tested && tested.error().kind == error::ErrorKind::Internal) {
    std::string_view cause = tested.error().text;
    const auto prefix = lib::runtime::task_failed(kArea, "").text;
    if (cause.starts_with(prefix)) cause.remove_prefix(prefix.size());
    return error::fail(error::internal("the check could not be run: " + std::string(cause)));
  }
  return tested;
}

bool check_online(lib::App& app) {
  auto reachable =
      lib::runtime::blocking(app.runtime, "online check", [] { return Result<bool>(clients::openai::is_reachable()); });
  return reachable && *reachable;
}

namespace {

using lib::Arm;
using lib::Call;
using lib::Reply;

Reply get_ui_locale(lib::App&, const Call&) { return lib::reply_ok(nlohmann::json(i18n::code(i18n::current_locale()))); }

}  // namespace

void register_commands(lib::Registry& registry) {
  using args::with_db;
  using args::with_db_arg;
  lib::register_command(registry, "get_ui_locale", Arm::Sync, get_ui_locale);
  lib::register_command(registry, "set_ui_locale", Arm::Sync,
                        with_db_arg("locale", i18n::locale_from_value, [](db::Db& db, i18n::Locale locale) {
                          return lib::reply_from(i18n::set_ui_locale(db, locale));
                        }));
  lib::register_command(registry, "list_llm_models", Arm::Sync,
                        [](lib::App&, const Call&) { return lib::reply_ok(list_llm_models()); });
  lib::register_command(registry, "local_model_status", Arm::Sync,
                        [](lib::App&, const Call&) { return lib::reply_ok(local_model_status()); });
  lib::register_command(registry, "default_llm_model", Arm::Sync, with_db([](db::Db& db, const Call&) {
    return lib::reply_from(default_llm_model(db), args::as_record);
  }));
  lib::register_command(registry, "set_default_llm_model", Arm::Sync,
                        with_db_arg("model", args::record<ModelConfig>, [](db::Db& db, const ModelConfig& model) {
                          return lib::reply_from(set_default_llm_model(db, model), args::as_record);
                        }));
  lib::register_command(registry, "openai_key_status", Arm::Sync, with_db([](db::Db& db, const Call&) {
    return lib::reply_from(openai_key_status(db), args::as_record);
  }));
  lib::register_command(registry, "set_openai_api_key", Arm::Sync,
                        with_db_arg("key", lib::args::text_up_to(lib::args::kMaxKeyBytes), [](db::Db& db, const std::string& key) {
                          return lib::reply_from(set_openai_api_key(db, key), args::as_record);
                        }));
  lib::register_command(registry, "clear_openai_api_key", Arm::Sync, with_db([](db::Db& db, const Call&) {
    return lib::reply_from(clear_openai_api_key(db), args::as_record);
  }));
  lib::register_command(registry, "test_openai_api_key", Arm::Async, [](lib::App& app, const Call& call) {
    auto db = args::database(app, call);
    if (!db) return db.error();
    return lib::reply_from(test_openai_api_key(app, **db));
  });
  lib::register_command(registry, "check_online", Arm::Async,
                        [](lib::App& app, const Call&) { return lib::reply_ok(nlohmann::json(check_online(app))); });
}

}  // namespace commands::settings
