/*
 * Checks the JSON schema that plan_schema builds to constrain the model's answer. Analysis,
 * segments and emphasis are present in every tested schema; music, color and broll join only when
 * the settings ask for them, and music and broll also need a non-empty catalogue. The helper makes
 * catalogues of a chosen size, because the upper limit of a song or B-roll number is the entry
 * count minus one.
 */
#include <gtest/gtest.h>

#include "pipeline/edit.hpp"

namespace {

using pipeline::edit::EditSettings;
using pipeline::edit::plan_schema;
using pipeline::edit::PromptCatalogs;

// The entries are identical copies, since these tests depend only on how many there are.
PromptCatalogs catalogs(std::size_t songs, std::size_t broll) {
  PromptCatalogs out;
  out.songs.resize(songs, {"song", "A song"});
  out.broll.resize(broll, {"clip", "A clip"});
  return out;
}

TEST(EditSchema, DefaultSettingsAskForTheCutOnly) {
  // Both catalogues are filled, so the missing optional keys are due to the default settings and
  // not to a lack of entries.
  const auto schema = plan_schema(EditSettings{}, catalogs(12, 50));
  // The JSON library sorts object keys by name, which makes the dump comparable as text; the
  // required array keeps the order in which it was built.
  EXPECT_EQ(schema.dump(),
            R"({"additionalProperties":false,"properties":{"analysis":{"maxLength":400,"type":"string"},)"
            R"("emphasis":{"items":{"minimum":0,"type":"integer"},"maxItems":5,"type":"array"},)"
            R"("segments":{"items":{"additionalProperties":false,"properties":{"end_seg":{"minimum":0,"type":"integer"},)"
            R"("end_word":{"type":"string"},"start_seg":{"minimum":0,"type":"integer"},"start_word":{"type":"string"}},)"
            R"("required":["start_seg","end_seg"],"type":"object"},"maxItems":6,"minItems":1,"type":"array"}},)"
            R"("required":["analysis","segments","emphasis"],"type":"object"})");
}

TEST(EditSchema, OptionalChoicesFollowTheSettingsAndCatalogues) {
  struct Case {
    const char* name;
    std::string music;
    bool color, broll;
    std::size_t songs, entries;
    std::vector<std::string> required;
  };
  // "auto" is matched in any case but not with a trailing blank, and a named song leaves nothing
  // for the model to choose.
  const Case cases[] = {
      {"music in capitals", "Auto", false, false, 12, 0, {"analysis", "segments", "emphasis", "music"}},
      {"music without songs", "auto", false, false, 0, 5, {"analysis", "segments", "emphasis"}},
      {"music with a blank", "auto ", false, false, 3, 0, {"analysis", "segments", "emphasis"}},
      {"a chosen song", "Upbeat", false, false, 3, 0, {"analysis", "segments", "emphasis"}},
      {"colour only", "None", true, false, 3, 3, {"analysis", "segments", "emphasis", "color"}},
      {"b-roll without entries", "None", false, true, 3, 0, {"analysis", "segments", "emphasis"}},
      {"everything", "AUTO", true, true, 12, 50, {"analysis", "segments", "emphasis", "music", "color", "broll"}},
  };
  for (const auto& c : cases) {
    EditSettings settings;
    settings.music = c.music;
    settings.color_effect_auto = c.color;
    settings.broll = c.broll;
    const auto schema = plan_schema(settings, catalogs(c.songs, c.entries));
    // Array comparison is ordered, so this also fixes the sequence of required names.
    EXPECT_EQ(schema["required"], nlohmann::json(c.required)) << c.name;
    // Equal counts mean that no property is offered without being required.
    EXPECT_EQ(schema["properties"].size(), c.required.size()) << c.name;
  }
}

TEST(EditSchema, ChoicesAreBoundedByTheirCatalogues) {
  EditSettings settings;
  settings.music = "auto";
  settings.color_effect_auto = true;
  settings.broll = true;
  // Copied by value: operator[] returns a reference into the temporary schema, which is gone after
  // this statement.
  const auto properties = plan_schema(settings, catalogs(12, 50))["properties"];
  EXPECT_EQ(properties["music"].dump(), R"({"maximum":11,"minimum":0,"type":"integer"})");
  // Colour numbers come from a fixed list, 0 to 7, so this limit does not move with the catalogue
  // sizes.
  EXPECT_EQ(properties["color"].dump(), R"({"maximum":7,"minimum":0,"type":"integer"})");
  EXPECT_EQ(properties["broll"].dump(),
            R"({"items":{"additionalProperties":false,"properties":{"because":{"maxLength":160,"type":"string"},)"
            R"("catalog":{"maximum":49,"minimum":0,"type":"integer"},"near_seg":{"minimum":0,"type":"integer"}},)"
            R"("required":["because","catalog","near_seg"],"type":"object"},"maxItems":3,"type":"array"})");
  std::vector<std::string> keys;
  for (const auto& [key, value] : properties.items()) keys.push_back(key);
  // Sorted by name, unlike the order of the required list.
  EXPECT_EQ(keys, (std::vector<std::string>{"analysis", "broll", "color", "emphasis", "music", "segments"}));
}

}  // namespace
