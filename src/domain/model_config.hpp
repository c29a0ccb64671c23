#pragma once
// The user's language-model choice, kept in the settings and in every run's
// configuration. Each key is optional on its own; the texts are interpreted by
// language-model access, not here.
#include <string>

#include "json/record.hpp"

namespace domain::model_config {

struct ModelConfig {
  std::string provider = "local";
  std::string model = "qwen3.5-9b";
  bool operator==(const ModelConfig&) const = default;
};

constexpr auto describe_json(const ModelConfig*) {
  using namespace json::record;
  return record<ModelConfig>("ModelConfig",
                             field("provider", &ModelConfig::provider).or_default(),
                             field("model", &ModelConfig::model).or_default());
}

// Provider "local", model "qwen3.5-9b".
ModelConfig default_model();

}  // namespace domain::model_config
