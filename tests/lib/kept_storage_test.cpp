// The user's choices that the page keeps, kept again by the backend.
#include "lib/kept_storage.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/bridge.hpp"
#include "lib/dispatcher.hpp"
#include "lib/state.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace kept_storage = lib::kept_storage;

// Four is the revision held and 5 the one returned: a change counts as one step however many keys
// it carries. The change names the theme and the track height, so the tutorials entry comes
// through untouched.
TEST(KeptStorage, AChangeLaysItsKeysOverWhatIsKeptOneRevisionOn) {
  kept_storage::Kept kept{4, {{"brolvek-theme", "brolvek-dark"}, {"brolvek-tutorials", R"({"help":true})"}}};
  auto next = kept_storage::apply(kept, R"({"brolvek-theme":null,"brolvek-editor-tracks-h":"200"})");
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(next->revision, 5u);
  // A null in the change does not erase the key. It stays as an entry without a value, so to_json
  // can write it out again as null. The map sorts its keys, which is what lets the JSON below be
  // compared as one exact text.
  const std::map<std::string, std::optional<std::string>> values = {
      {"brolvek-editor-tracks-h", "200"}, {"brolvek-theme", std::nullopt}, {"brolvek-tutorials", R"({"help":true})"}};
  EXPECT_EQ(next->values, values);
  auto text = kept_storage::to_json(*next);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"revision":5,"values":{"brolvek-editor-tracks-h":"200","brolvek-theme":null,"brolvek-tutorials":"{\"help\":true}"}})");
}

TEST(KeptStorage, ChangesThatAreNotTextsOfTheInterfacesKeysAreRefused) {
  // In turn: a key outside the interface's own, a number, an array, text that does not parse, and
  // an object. A value may hold JSON only as a text, as the tutorials entry above does.
  for (const char* change : {R"({"other":"x"})", R"({"brolvek-theme":1})", R"(["brolvek-theme"])", "not json", R"({"brolvek-theme":{"a":1}})"}) {
    EXPECT_FALSE(kept_storage::apply({}, change)) << change;
  }
}

TEST(KeptStorage, TheFileKeepsEveryChangeAndAnUnreadableOneKeepsNothing) {
  test_support::TempDir dir{"brolvek-kept-storage"};
  const auto file = kept_storage::file_in(dir.path());
  EXPECT_EQ(kept_storage::read(file).revision, 0u);  // nothing kept yet
  ASSERT_TRUE(kept_storage::change(file, R"({"brolvek-theme":"brolvek-dark"})"));
  auto revision = kept_storage::change(file, R"({"brolvek-tutorials":"{}"})");
  ASSERT_TRUE(revision);
  EXPECT_EQ(*revision, 2u);
  const auto kept = kept_storage::read(file);
  EXPECT_EQ(kept.revision, 2u);
  EXPECT_EQ(kept.values.at("brolvek-theme"), "brolvek-dark");
  EXPECT_FALSE(kept_storage::change(file, R"({"brolvek-theme":false})"));
  EXPECT_EQ(kept_storage::read(file).revision, 2u);  // a refused change leaves the file as it was

  // Cutting the JSON off mid-object makes the read fall back to revision 0. The next change then
  // builds on an empty set and returns 1, not 3.
  std::ofstream(file, std::ios::trunc) << "{\"revision\":";
  EXPECT_EQ(kept_storage::read(file).revision, 0u);
  revision = kept_storage::change(file, R"({"brolvek-theme":"brolvek-light"})");
  ASSERT_TRUE(revision);
  EXPECT_EQ(*revision, 1u);
}

TEST(KeptStorage, TheServerRoutesReadAndChangeTheDataDirectorysFile) {
  test_support::TempDir dir{"brolvek-kept-storage"};
  lib::App app;
  app.data_dir = dir.path();
  lib::Registry registry;
  const auto routes = lib::bridge::routes(app, registry);
  auto reply = routes.keep_storage(R"({"brolvek-theme":"brolvek-dark"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"revision":1})");
  reply = routes.kept_storage();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"revision":1,"values":{"brolvek-theme":"brolvek-dark"}})");
  // The refusal names the offending key, and its body is itself a JSON string, hence the quotes
  // inside the raw literal.
  reply = routes.keep_storage(R"({"theme":"dark"})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"("not a key of the interface: theme")");
}
