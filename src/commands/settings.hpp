#pragma once
// Settings commands: the interface language, the language-model choice and
// the cloud API key. Replies about the key carry only its hint.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "domain/model_config.hpp"
#include "error/error.hpp"
#include "json/record.hpp"
#include "app/dispatcher.hpp"

namespace commands::settings {

// Whether a cloud API key is available, and its last four characters.
struct KeyStatus {
  bool present = false;
  std::string hint;
};
constexpr auto describe_json(const KeyStatus*) {
  using namespace json::record;
  return record<KeyStatus>("KeyStatus", field("present", &KeyStatus::present), field("hint", &KeyStatus::hint));
}

// The user's stored model choice (canonical), or the default when none was chosen.
struct LlmModelChoice {
  bool chosen = false;
  domain::model_config::ModelConfig model;
};
constexpr auto describe_json(const LlmModelChoice*) {
  using namespace json::record;
  return record<LlmModelChoice>("LlmModelChoice", field("chosen", &LlmModelChoice::chosen),
                                field("model", &LlmModelChoice::model));
}

// Up to the last `n` characters (Unicode scalar values) of UTF-8 text, in their order.
std::string last_chars(std::string_view text, std::size_t n);

KeyStatus key_status(const std::optional<std::string>& key);

// One model the pages offer, from the catalogue.
struct LlmModelInfo {
  std::string id;
  std::string provider;  // "openai" or "local"
  std::string label;
  std::string blurb;
  bool needs_network = false;
  bool needs_key = false;
  bool is_default = false;
  std::optional<double> est_cost_per_hour_usd;
};
constexpr auto describe_json(const LlmModelInfo*) {
  using namespace json::record;
  using M = LlmModelInfo;
  return record<M>("LlmModelInfo", field("id", &M::id), field("provider", &M::provider), field("label", &M::label),
                   field("blurb", &M::blurb), field("needs_network", &M::needs_network),
                   field("needs_key", &M::needs_key), field("is_default", &M::is_default),
                   field("est_cost_per_hour_usd", &M::est_cost_per_hour_usd));
}

struct LocalModelStatus {
  std::string file;
  std::string dir;
  bool present = false;
};
constexpr auto describe_json(const LocalModelStatus*) {
  using namespace json::record;
  return record<LocalModelStatus>("LocalModelStatus", field("file", &LocalModelStatus::file),
                                  field("dir", &LocalModelStatus::dir), field("present", &LocalModelStatus::present));
}

std::vector<LlmModelInfo> list_llm_models();
// The built-in model's file: {"file", "dir", "present"}, its name, the folder
// it goes in and whether it is there, for the pages to say so before a run.
LocalModelStatus local_model_status();
error::Result<LlmModelChoice> default_llm_model(db::Db& db);
error::Result<LlmModelChoice> set_default_llm_model(db::Db& db, const domain::model_config::ModelConfig& model);
error::Result<KeyStatus> openai_key_status(db::Db& db);
error::Result<KeyStatus> set_openai_api_key(db::Db& db, std::string_view key);
error::Result<KeyStatus> clear_openai_api_key(db::Db& db);
// The key test on the blocking pool: success, the cloud's reason the key cannot
// be used, or InvalidInput "error.openai.keyMissing" when there is no key.
error::Result<void> test_openai_api_key(app::App& app, db::Db& db);
// Whether the cloud API answers at all; false when the probe could not run.
bool check_online(app::App& app);


void register_commands(app::Registry& registry);

}  // namespace commands::settings
