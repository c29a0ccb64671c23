#include "config/library.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace config::library {

namespace {

// The built-in items this build ships with.
constexpr std::string_view kCatalogue = R"json([
  {"kind": "image", "name": "Autumn Foliage 02",
   "description": "Warm autumn foliage in golden and red tones, a cozy seasonal backdrop for reflective content.",
   "tags": ["autumn", "fall", "foliage", "trees", "seasonal"], "path": "images/autumn-02.jpg"},
  {"kind": "song", "name": "Walking Away",
   "description": "Downtempo lo-fi with a quiet, wistful goodbye feeling.",
   "tags": ["lofi", "melancholy", "sad", "mellow", "reflective"], "path": "songs/lofi-walking-away.mp3"},
  {"kind": "sfx", "name": "Censor Beep",
   "description": "The classic 1 kHz broadcast bleep \u2014 a clean, flat tone that reads instantly as a censor.",
   "tags": ["beep", "classic", "broadcast", "tone", "censor"], "path": "sfx/censor-beep.wav"},
  {"kind": "sfx", "name": "Glitch Chop",
   "description": "A hard, gated digital stutter that chops the word into fragments.",
   "tags": ["glitch", "digital", "stutter", "harsh", "censor"], "path": "sfx/glitch-chop.wav"},
  {"kind": "sfx", "name": "Glitch Static",
   "description": "A dense burst of data static that settles into rhythmic noise.",
   "tags": ["glitch", "static", "noise", "burst", "censor"], "path": "sfx/glitch-static.wav"},
  {"kind": "sfx", "name": "Glitch Warp",
   "description": "A sweeping, modem-like warble with rising and falling harmonics.",
   "tags": ["glitch", "warp", "sweep", "sci-fi", "censor"], "path": "sfx/glitch-warp.wav"},
  {"kind": "sfx", "name": "Pop",
   "description": "A single sharp pop \u2014 the shortest option, for a light touch over one word.",
   "tags": ["pop", "short", "punchy", "subtle", "censor"], "path": "sfx/pop.wav"},
  {"kind": "sfx", "name": "Slap",
   "description": "A percussive slap with a bit of body \u2014 comedic rather than clinical.",
   "tags": ["slap", "impact", "comedy", "percussive", "censor"], "path": "sfx/slap.wav"},
  {"kind": "footage", "name": "Code Reflected in Glasses",
   "description": "Extreme close-up of an eye behind glasses with green code reflected in the lens, moody hacker aesthetic in a dark room.",
   "tags": ["coding", "hacker", "technology", "closeup", "dark"], "path": "footage/coding-01.mp4"}
]
)json";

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
    auto parsed = parse(kCatalogue);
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
