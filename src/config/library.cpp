#include "config/library.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace config::library {

namespace {

std::expected<std::string, std::string> required_text(const nlohmann::json& entry, const char* key) {
  if (!entry.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!entry[key].is_string()) return std::unexpected(fmt::format("invalid type for `{}`, expected a string", key));
  return entry[key].get<std::string>();
}

std::expected<DefaultAsset, std::string> parse_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::unexpected("invalid type: expected struct DefaultAsset");
  DefaultAsset out;
  auto kind = required_text(entry, "kind");
  if (!kind) return std::unexpected(kind.error());
  auto parsed_kind = store::asset::parse_kind(*kind);
  if (!parsed_kind) return std::unexpected(fmt::format("unknown variant `{}`", *kind));
  out.kind = *parsed_kind;
  auto name = required_text(entry, "name");
  if (!name) return std::unexpected(name.error());
  out.name = std::move(*name);
  auto path = required_text(entry, "path");
  if (!path) return std::unexpected(path.error());
  out.path = std::move(*path);
  if (entry.contains("description")) {
    auto description = required_text(entry, "description");
    if (!description) return std::unexpected(description.error());
    out.description = std::move(*description);
  }
  if (entry.contains("tags")) {
    const auto& tags = entry["tags"];
    if (!tags.is_array()) return std::unexpected("invalid type for `tags`, expected a sequence");
    for (const auto& tag : tags) {
      if (!tag.is_string()) return std::unexpected("invalid type for a tag, expected a string");
      out.tags.push_back(tag.get<std::string>());
    }
  }
  return out;
}

}  // namespace

std::expected<std::vector<DefaultAsset>, std::string> parse(std::string_view text) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!document.is_array()) return std::unexpected("invalid type: expected a sequence");
  std::vector<DefaultAsset> entries;
  for (const auto& entry : document) {
    auto parsed = parse_entry(entry);
    if (!parsed) return std::unexpected(parsed.error());
    entries.push_back(std::move(*parsed));
  }
  return entries;
}

const std::vector<DefaultAsset>& defaults() {
  static const std::vector<DefaultAsset> catalogue = [] {
    auto parsed = parse(kDefaultsDocument);
    if (!parsed) {
      std::fprintf(stderr, "embedded library-defaults.json is valid: %s\n", parsed.error().c_str());
      std::abort();
    }
    return std::move(*parsed);
  }();
  return catalogue;
}

store::asset::Asset builtin_asset(const DefaultAsset& entry, const std::filesystem::path& assets_root) {
  store::asset::Asset asset;
  asset.id = fmt::format("{}{}", store::asset::kBuiltinPrefix, entry.path);
  asset.kind = entry.kind;
  asset.name = entry.name;
  asset.description = entry.description;
  asset.tags = entry.tags;
  asset.path = (assets_root / entry.path).string();
  asset.is_builtin = true;
  asset.muted = true;
  return asset;
}

}  // namespace config::library
