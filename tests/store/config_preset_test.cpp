/*
 * Exercises saving, listing and removing named configuration presets through the store, with raw
 * SQL stepping in where a row needs an old timestamp or a broken body. A save either adds a row or
 * takes over the row whose name matches, so the tests follow the id and the timestamps to tell the
 * two apart. Failures come back as values with a kind, and the tests check that kind.
 */
#include "store/config_preset.hpp"

#include <gtest/gtest.h>

#include "json/record.hpp"
#include "support/temp_db.hpp"

namespace {

using store::config_preset::PresetConfig;
using store::config_preset::SaveConfigPreset;

// The genre is pasted into the JSON text unescaped, so it must not contain quotes or backslashes.
// If the text does not read, the test is marked failed and a default configuration is returned.
PresetConfig config(const std::string& genre) {
  auto read = json::record::read<PresetConfig>(
      R"({"detection":{"genre":")" + genre + R"(","clip_length":[15,60],"prompt":"p"},"captions":{},)"
      R"("layout":{"ratio":"9:16","mode":"follow"}})");
  EXPECT_TRUE(read.has_value());
  return read.value_or(PresetConfig{});
}

class ConfigPresets : public test_support::DbTest {};

TEST_F(ConfigPresets, NamesAreTrimmedAndReplaceWithoutRegardToCase) {
  auto first = store::config_preset::save(db(), {"  Podcast  ", config("talk")});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->name, "Podcast");
  // Both times are moved to the past so that the next save shows which of them it keeps. Two saves
  // in quick succession could otherwise carry equal times.
  exec("UPDATE config_preset SET created_at = '2020-01-01 00:00:00', updated_at = '2020-01-01 00:00:00'");
  auto second = store::config_preset::save(db(), {"podcast", config("comedy")});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->created_at, "2020-01-01 00:00:00");
  EXPECT_GT(second->updated_at, "2020-01-01 00:00:00");
  EXPECT_EQ(second->name, "podcast");
  EXPECT_EQ(second->config.detection.genre, "comedy");
  EXPECT_EQ(store::config_preset::list(db())->size(), 1u);
  // Letters outside A to Z do not fold.
  ASSERT_TRUE(store::config_preset::save(db(), {"\u00c9t\u00e9", config("a")}).has_value());
  ASSERT_TRUE(store::config_preset::save(db(), {"\u00e9t\u00e9", config("b")}).has_value());
  auto listed = store::config_preset::list(db());
  ASSERT_TRUE(listed.has_value());
  // Three rows: the one podcast preset plus the two accented spellings.
  EXPECT_EQ(listed->size(), 3u);
}

TEST_F(ConfigPresets, NewestSaveComesFirstAndConfigIsAnObject) {
  ASSERT_TRUE(store::config_preset::save(db(), {"old", config("a")}).has_value());
  exec("UPDATE config_preset SET updated_at = '2020-01-01 00:00:00'");
  ASSERT_TRUE(store::config_preset::save(db(), {"new", config("b")}).has_value());
  auto listed = store::config_preset::list(db());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "new");
  // The preset is written and parsed again to show that config is a nested object, not JSON held
  // in a string. ordered_json keeps the written key order; a sorting parser would put "config"
  // before "id".
  auto text = json::record::write((*listed)[0]);
  ASSERT_TRUE(text.has_value());
  const auto json = nlohmann::ordered_json::parse(*text);
  EXPECT_TRUE(json["config"].is_object());
  EXPECT_EQ(json["config"]["detection"]["genre"], "b");
  EXPECT_EQ(json.begin().key(), "id");
}

TEST_F(ConfigPresets, BlankNamesUnreadableRowsAndMissingIds) {
  auto blank = store::config_preset::save(db(), {" \t ", config("a")});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().kind, error::ErrorKind::InvalidInput);
  EXPECT_EQ(blank.error().msg.key, "error.configPreset.nameRequired");
  EXPECT_EQ(count("SELECT COUNT(*) FROM config_preset"), 0);

  ASSERT_TRUE(store::config_preset::save(db(), {"good", config("a")}).has_value());
  // Goes in by SQL because save() accepts only a typed configuration. Here detection is a number
  // where an object is needed, and this one row makes the whole list fail although "good" is
  // readable.
  exec("INSERT INTO config_preset (id, name, config) VALUES ('bad', 'Broken', '{\"detection\":1}')");
  auto listed = store::config_preset::list(db());
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind, error::ErrorKind::Json);
  // A save under the broken name repairs it.
  auto repaired = store::config_preset::save(db(), {"broken", config("c")});
  ASSERT_TRUE(repaired.has_value());
  // The old id shows that "broken" matched "Broken" and that the row was overwritten in place,
  // even though its stored configuration could not be read.
  EXPECT_EQ(repaired->id, "bad");
  EXPECT_TRUE(store::config_preset::list(db()).has_value());

  EXPECT_TRUE(store::config_preset::remove(db(), "bad").has_value());
  auto missing = store::config_preset::remove(db(), "bad");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, error::ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text, "Config preset not found: bad");
}

}  // namespace
