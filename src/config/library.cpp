/*
 * Turns the embedded JSON catalogue into typed entries, and an entry into an asset row. The text
 * goes through parse, defaults() keeps the resulting list and hands it out by reference, and
 * builtin_asset joins one entry to an assets root.
 */
#include "config/library.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

#include "json/record.hpp"

namespace config::library {

constexpr auto describe_json(const DefaultAsset*) {
  using namespace json::record;
  return record<DefaultAsset>("DefaultAsset", field("kind", &DefaultAsset::kind), field("name", &DefaultAsset::name),
                              field("description", &DefaultAsset::description).or_default(),
                              field("tags", &DefaultAsset::tags).or_default(), field("path", &DefaultAsset::path));
}

std::expected<std::vector<DefaultAsset>, std::string> parse(std::string_view text) {
  std::vector<DefaultAsset> entries;
  if (auto failure = json::record::read_into(text, entries)) return std::unexpected(std::move(*failure));
  return entries;
}

const std::vector<DefaultAsset>& defaults() {
  // Initialisation of a function-local static runs once even when several threads arrive together;
  // the others wait, so none sees a half-filled list.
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
  // Built from the relative path, so the id stays the same when the assets root moves.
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
