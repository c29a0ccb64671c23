#include "clients/llm_catalogue.hpp"

#include <algorithm>
#include <cctype>

namespace clients::llm {

const std::array<CatalogueRow, 4>& catalogue() {
  static const std::array<CatalogueRow, 4> kRows = {{
      {kLocalModelId, "Built-in",
       "Runs on your computer. Free, private, works offline. Recommended if your computer has a graphics card with "
       "at least 8 GB of dedicated VRAM, or is a Mac with at least 32 GB of unified memory.",
       false, true, std::nullopt},
      {"openai-sol", "GPT-5.6 Sol", "The strongest option \u2014 best clip picks, highest cost.", true, false, 0.4},
      {"openai-terra", "GPT-5.6 Terra", "Balanced quality and price. Step up if Luna misses moments.", true, false, 0.2},
      {kDefaultCloudModelId, "GPT-5.6 Luna", "Fastest and cheapest \u2014 good for long videos.", true, true, 0.03},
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

}  // namespace

bool is_openai_provider(std::string_view provider) {
  constexpr std::string_view kOpenAi = "openai";
  const auto trimmed = trim(provider);
  return std::equal(trimmed.begin(), trimmed.end(), kOpenAi.begin(), kOpenAi.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

domain::model_config::ModelConfig canonical_model_config(const domain::model_config::ModelConfig& choice) {
  if (!is_openai_provider(choice.provider)) return {"local", std::string(kLocalModelId)};
  const bool known = std::ranges::any_of(catalogue(), [&](const CatalogueRow& row) {
    return row.cloud && row.id == choice.model;
  });
  return {"openai", known ? choice.model : std::string(kDefaultCloudModelId)};
}

}  // namespace clients::llm
