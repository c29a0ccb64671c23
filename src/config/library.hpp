#pragma once
// The built-in library catalogue embedded in the program: media the asset
// downloader installs below the assets root on demand. An item whose file is
// not there is simply not listed.
#include <filesystem>
#include <string>
#include <vector>

#include "store/asset.hpp"  // the built-in items are shown as rows of the asset table

namespace config::library {

struct DefaultAsset {
  store::asset::AssetKind kind = store::asset::AssetKind::Image;
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  std::string path;  // relative to the assets root, with forward slashes
};

// The embedded document: 59 items (15 images, 7 songs, 6 sound effects, 31 clips).
extern const std::string_view kDefaultsDocument;

// Parsed once at first use and kept for the life of the process; a defective
// embedded document stops the process.
const std::vector<DefaultAsset>& defaults();

// The catalogue as parsed from `text`, or the parser's error.
std::expected<std::vector<DefaultAsset>, std::string> parse(std::string_view text);

// The library item standing for a catalogue entry.
store::asset::Asset builtin_asset(const DefaultAsset& entry, const std::filesystem::path& assets_root);

}  // namespace config::library
