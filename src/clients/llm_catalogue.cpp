/*
 * Turns a stored model choice into what a stage opens. A fixed table holds the models;
 * lookup_catalog maps whatever provider and model it is given to one of its rows, so an unknown
 * choice still yields a model. canonical_model_config writes that row back as a choice, and
 * resolve_model builds a local target from it or, for a cloud row, one with the API key.
 */
#include "clients/llm_catalogue.hpp"

#include <algorithm>
#include <cctype>

#include "config/assets.hpp"
#include "error/try.hpp"
#include "store/app_setting.hpp"

namespace clients::llm {

const std::array<CatalogueRow, 4>& catalogue() {
  // Static, so the row references handed out by the lookups stay valid after they return.
  static const std::array<CatalogueRow, 4> kRows = {{
      {kLocalModelId, "Built-in",
       "Runs on your computer. Free, private, works offline. Recommended if your computer has a graphics card with "
       "at least 8 GB of dedicated VRAM, or is a Mac with at least 32 GB of unified memory.",
       false, true, std::nullopt, "Qwen3.5-9B-UD-Q4_K_XL.gguf", {}, {}, true},
      {"openai-sol", "GPT-5.6 Sol", "The strongest option \u2014 best clip picks, highest cost.", true, false, 0.4, {},
       "gpt-5.6-sol", "low", false},
      {"openai-terra", "GPT-5.6 Terra", "Balanced quality and price. Step up if Luna misses moments.", true, false, 0.2,
       {}, "gpt-5.6-terra", "low", false},
      {kDefaultCloudModelId, "GPT-5.6 Luna", "Fastest and cheapest \u2014 good for long videos.", true, true, 0.03, {},
       "gpt-5.6-luna", "none", false},
  }};
  return kRows;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

const CatalogueRow& row_with_id(std::string_view id) {
  // Dereferenced without a check: the id must be in the table, as both constants passed here are.
  return *std::ranges::find(catalogue(), id, &CatalogueRow::id);
}

}  // namespace

bool is_openai_provider(std::string_view provider) {
  constexpr std::string_view kOpenAi = "openai";
  const auto trimmed = trim(provider);
  // The four-iterator form also compares lengths: " OpenAI " matches once trimmed, "openai2" does
  // not.
  return std::equal(trimmed.begin(), trimmed.end(), kOpenAi.begin(), kOpenAi.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

const CatalogueRow& lookup_catalog(const domain::model_config::ModelConfig& choice) {
  if (!is_openai_provider(choice.provider)) return row_with_id(kLocalModelId);
  // Without the cloud test, provider openai with the local model's id would pick the local row; it
  // gets the default cloud model instead.
  const auto found = std::ranges::find_if(catalogue(), [&](const CatalogueRow& row) {
    return row.cloud && row.id == choice.model;
  });
  return found != catalogue().end() ? *found : row_with_id(kDefaultCloudModelId);
}

domain::model_config::ModelConfig canonical_model_config(const domain::model_config::ModelConfig& choice) {
  const auto& row = lookup_catalog(choice);
  return {row.cloud ? "openai" : "local", std::string(row.id)};
}

LocalTarget local_model_paths(const CatalogueRow& row) {
  LocalTarget target;
  target.model_path = config::assets::model_path(row.local_file);
  const auto libs = config::assets::root() / "llama-libs";
  std::error_code ec;
  // An error while checking leaves libs_dir empty, the same as a missing folder.
  if (std::filesystem::exists(libs, ec)) target.libs_dir = libs;
  target.thinking_off = row.thinking_off;
  return target;
}

CloudTarget openai_target(const CatalogueRow& row, std::string api_key) {
  // Only an empty effort becomes low; the text "none" is passed on as it is.
  return {std::string(row.api_model), std::string(row.effort.empty() ? "low" : row.effort), std::move(api_key)};
}

error::Result<LlmTarget> resolve_model(db::Db& db, const domain::model_config::ModelConfig& choice) {
  const auto& row = lookup_catalog(choice);
  if (!row.cloud) return local_model_paths(row);
  BROLVEK_TRY(key, store::app_setting::openai_api_key(db));
  // The lookup itself may succeed and still hold no key; that case is the failure here.
  if (!*key) return error::fail(error::openai({error::LlmFailureKind::MissingKey, 0, std::string(row.label)}, {}));
  return openai_target(row, std::move(**key));
}

}  // namespace clients::llm
