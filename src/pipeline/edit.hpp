#pragma once
// The edit stage's settings and the answer schema of its model requests: one
// edit plan per moment, with the song, colour and B-roll choices asked for only
// when the editing style offers them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pipeline::edit {

// The settings of one run of the stage; a value-initialised record holds the
// defaults, and the job's detection and editing-style sections fill the rest.
struct EditSettings {
  std::string prompt;
  std::string music = "None";
  std::vector<std::string> music_pool;
  std::vector<std::string> broll_pool;
  std::string color_effect = "original";
  std::uint32_t min_secs = 15;
  std::uint32_t max_secs = 60;
  std::uint32_t ctx = 8192;
  std::uint32_t max_tokens = 600;
  float moment_overlap = 0.5f;
  bool broll = false;
  bool color_effect_auto = false;
  bool sfx = false;
};

// One asset offered to the model; its number is its position in its list.
struct PromptCatalogEntry {
  std::string id;
  std::string line;
};

struct PromptCatalogs {
  std::vector<PromptCatalogEntry> songs;
  std::vector<PromptCatalogEntry> broll;
};

// The colour grades the model chooses from by number.
inline constexpr std::string_view kColorEffects[] = {"original", "vivid", "warm",     "vintage",
                                                     "faded",    "dramatic", "bw", "noir"};

// The model picks the song only for the music choice "auto", in any ASCII case.
bool music_is_auto(std::string_view music);

// The answer schema of every edit request of one run. Its objects are written
// with their keys in ascending byte order.
nlohmann::json plan_schema(const EditSettings& settings, const PromptCatalogs& catalogs);

}  // namespace pipeline::edit
