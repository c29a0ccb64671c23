/*
 * Builds the JSON schema that an edit answer has to fit. The analysis, the kept segments and the
 * emphasis are asked for in every case; song, colour and B-roll join when the settings leave them
 * to the model and there is something to choose from. Choices are plain numbers, bounded by the
 * size of the list they index.
 */
#include "pipeline/edit.hpp"

#include <algorithm>
#include <iterator>

#include "domain/prompt.hpp"

namespace pipeline::edit {

namespace {

// `count` must be at least 1, since count - 1 wraps around at zero. The eight colour grades give a
// maximum of 7.
nlohmann::json index_below(std::size_t count) {
  return {{"type", "integer"}, {"minimum", 0}, {"maximum", count - 1}};
}

// Has no upper bound because one schema serves moments with different windows; resolve_plan clamps
// the number later.
nlohmann::json segment_number() { return {{"type", "integer"}, {"minimum", 0}}; }

nlohmann::json kept_range() {
  return {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"start_seg", "end_seg"}},
      {"properties",
       {{"start_seg", segment_number()},
        {"end_seg", segment_number()},
        {"start_word", {{"type", "string"}}},
        {"end_word", {{"type", "string"}}}}},
  };
}

nlohmann::json broll_request(std::size_t entries) {
  return {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"because", "catalog", "near_seg"}},
      {"properties",
       {{"because", {{"type", "string"}, {"maxLength", 160}}},
        {"catalog", index_below(entries)},
        {"near_seg", segment_number()}}},
  };
}

}  // namespace

bool music_is_auto(std::string_view music) { return domain::prompt::equals_ignoring_ascii_case(music, "auto"); }

nlohmann::json plan_schema(const EditSettings& settings, const PromptCatalogs& catalogs) {
  nlohmann::json properties = {
      {"analysis", {{"type", "string"}, {"maxLength", 400}}},
      {"segments", {{"type", "array"}, {"minItems", 1}, {"maxItems", 6}, {"items", kept_range()}}},
      {"emphasis", {{"type", "array"}, {"maxItems", 5}, {"items", segment_number()}}},
  };
  auto required = nlohmann::json::array({"analysis", "segments", "emphasis"});
  // A choice goes into `properties` and `required` together: with additional properties refused, a
  // name that is required but undeclared could not be satisfied.
  if (music_is_auto(settings.music) && !catalogs.songs.empty()) {
    properties["music"] = index_below(catalogs.songs.size());
    required.push_back("music");
  }
  if (settings.color_effect_auto) {
    properties["color"] = index_below(std::size(kColorEffects));
    required.push_back("color");
  }
  if (settings.broll && !catalogs.broll.empty()) {
    properties["broll"] = {{"type", "array"}, {"maxItems", 3}, {"items", broll_request(catalogs.broll.size())}};
    required.push_back("broll");
  }
  return {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", std::move(required)},
      {"properties", std::move(properties)},
  };
}

}  // namespace pipeline::edit
