#pragma once
// The language models the user can choose from, the one canonical form of a
// model choice that settings, runs and the interface all agree on, and the
// resolution of a choice into what a stage opens: the local model file with
// its library folder, or the cloud model with its reasoning effort and key.
// Part of the model clients (namespace clients::llm) beside the stage handles.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "db/db.hpp"
#include "domain/model_config.hpp"
#include "error/error.hpp"

namespace clients::llm {

struct CatalogueRow {
  std::string_view id;
  std::string_view label;
  std::string_view blurb;
  bool cloud = false;
  bool is_default = false;  // the provider's default model
  std::optional<double> est_cost_per_hour_usd;  // US dollars per hour of source video; none for the local model
  std::string_view local_file;  // the model file under the assets' models folder (local rows)
  std::string_view api_model;   // the model id sent to the cloud service (cloud rows)
  std::string_view effort;      // the reasoning effort sent to the cloud service
  bool thinking_off = false;    // the local server starts with thinking switched off
};

inline constexpr std::string_view kLocalModelId = "qwen3.5-9b";
inline constexpr std::string_view kDefaultCloudModelId = "openai-luna";

// Every model, in the order the interface lists them.
const std::array<CatalogueRow, 4>& catalogue();

// True when the provider, trimmed and ignoring ASCII case, is "openai".
bool is_openai_provider(std::string_view provider);

// The row a choice means: the local model for any provider but "openai"; for
// "openai", the cloud row whose id matches exactly, else the default cloud model.
const CatalogueRow& lookup_catalog(const domain::model_config::ModelConfig& choice);

// The looked-up row written back as provider and id.
domain::model_config::ModelConfig canonical_model_config(const domain::model_config::ModelConfig& choice);

// ---- Resolved choices ----

struct LocalTarget {
  bool thinking_off = false;
  std::optional<std::filesystem::path> libs_dir;  // the assets' "llama-libs" folder when it exists
  std::filesystem::path model_path;
  bool operator==(const LocalTarget&) const = default;
};

struct CloudTarget {
  std::string model;
  std::string effort;
  std::string api_key;
  bool operator==(const CloudTarget&) const = default;
};

using LlmTarget = std::variant<LocalTarget, CloudTarget>;

LocalTarget local_model_paths(const CatalogueRow& row);
CloudTarget openai_target(const CatalogueRow& row, std::string api_key);

// A cloud choice needs an API key (the stored one, else BROLVEK_OPENAI_API_KEY):
// none is the MissingKey failure naming the model's label. A local choice never
// reads the key.
error::Result<LlmTarget> resolve_model(db::Db& db, const domain::model_config::ModelConfig& choice);

}  // namespace clients::llm
