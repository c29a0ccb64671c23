#pragma once
// The language models the user can choose from, and the one canonical form of
// a model choice that settings, runs and the interface all agree on. Part of
// the model clients (namespace clients::llm) beside the shared server plan.
#include <array>
#include <optional>
#include <string_view>

#include "domain/model_config.hpp"

namespace clients::llm {

struct CatalogueRow {
  std::string_view id;
  std::string_view label;
  std::string_view blurb;
  bool cloud = false;
  bool is_default = false;  // the provider's default model
  std::optional<double> est_cost_per_hour_usd;  // US dollars per hour of source video; none for the local model
};

inline constexpr std::string_view kLocalModelId = "qwen3.5-9b";
inline constexpr std::string_view kDefaultCloudModelId = "openai-luna";

// Every model, in the order the interface lists them.
const std::array<CatalogueRow, 4>& catalogue();

// True when the provider, trimmed and ignoring ASCII case, is "openai".
bool is_openai_provider(std::string_view provider);

// A cloud choice keeps its model only when it names one of the cloud models
// (else the default cloud model); any other provider is the local model.
domain::model_config::ModelConfig canonical_model_config(const domain::model_config::ModelConfig& choice);

}  // namespace clients::llm
