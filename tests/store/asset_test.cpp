/*
 * Checks the asset store against a database and a directory tree: catalogue parsing, listing,
 * search, tags, edits and deletes. A built-in is listed when its file exists under the assets
 * root, so tests create placeholder files there before they list. User assets are database rows
 * whose files normally sit under data_dir. A second table holds overrides that rename, retag or
 * hide built-ins while the catalogue stays as it is. Several tests run the same query over rows
 * and built-ins, because both must follow the same rules.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <fstream>
#include <map>
#include <set>

#include "config/assets.hpp"
#include "config/library.hpp"
#include "store/asset.hpp"
#include "store/library_override.hpp"
#include "store/text.hpp"
#include "support/temp_db.hpp"

namespace {

namespace fs = std::filesystem;
using store::asset::AssetKind;

// The assets root is set once per process; every test starts it empty.
const fs::path& shared_assets_root() {
  // The initialiser runs once, on the first call, so the root is set a single time however many
  // tests run. The inner TempDir is static too: a plain local would end with the lambda, while the
  // root is needed until the process exits.
  static const fs::path root = [] {
    static test_support::TempDir dir;
    config::assets::set_root(dir.path() / "assets");
    return config::assets::root();
  }();
  return root;
}

void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

// Gives a test its database, an emptied assets root and a data directory with a library folder.
// The root is shared by the whole process, so files left in it would appear as listed built-ins in
// the next test.
class Library : public test_support::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    root = shared_assets_root();
    fs::remove_all(root);
    fs::create_directories(root);
    data_dir = dir.path() / "data";
    fs::create_directories(data_dir / "library");
  }
  void TearDown() override { fs::remove_all(root); }

  // Downloads the catalogue's files of a kind (all of them when empty).
  void download(std::optional<AssetKind> kind = {}) {
    // Nothing is fetched; a one-byte placeholder at the entry's path is enough for listings, which
    // depend on the file being there.
    for (const auto& entry : config::library::defaults()) {
      if (!kind || entry.kind == *kind) touch(root / entry.path);
    }
  }
  std::vector<std::string> sfx_ids() {
    std::vector<std::string> ids;
    for (const auto& entry : config::library::defaults()) {
      if (entry.kind == AssetKind::Sfx) ids.push_back("builtin:" + entry.path);
    }
    return ids;
  }
  // Inserts a user asset through the store, then forces created_at by SQL so that list order does
  // not depend on the clock. Tags go in by a second call, whose result is returned. Without tags
  // the returned copy predates the UPDATE, so its created_at is not the argument.
  store::asset::Asset add(AssetKind kind, const std::string& name, const std::string& created_at,
                          std::vector<std::string> tags = {}) {
    fs::path file = data_dir / "library" / (name + ".bin");
    touch(file);
    auto made = store::asset::insert(db(), {kind, name, file.string(), std::nullopt, std::nullopt, false});
    EXPECT_TRUE(made.has_value());
    exec(fmt::format("UPDATE asset SET created_at = '{}' WHERE id = '{}'", created_at, made->id));
    if (!tags.empty()) {
      auto updated = store::asset::update_row(db(), made->id, name, "", tags);
      EXPECT_TRUE(updated.has_value());
      return *updated;
    }
    return *made;
  }
  static std::vector<std::string> ids(const std::vector<store::asset::Asset>& assets) {
    std::vector<std::string> out;
    for (const auto& a : assets) out.push_back(a.id);
    return out;
  }

  fs::path root;
  fs::path data_dir;
};

TEST(Catalogue, EntriesParseWithDefaultsAndRequiredFields) {
  const auto& entries = config::library::defaults();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().path, "images/autumn-02.jpg");
  auto minimal = config::library::parse(R"([{"kind":"song","name":"N","path":"songs/a.mp3"}] )");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->front().description, "");
  EXPECT_TRUE(minimal->front().tags.empty());
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      // The record reader's words and place, as for every stored record.
      {R"([{"kind":"song","path":"p"}])", "missing field `name` at line 1 column 27"},
      {R"([{"kind":"video","name":"n","path":"p"}])",
       "unknown variant `video`, expected one of `image`, `song`, `footage`, `sfx` at line 1 column 16"},
  };
  // Columns count from one. In the first text the closing brace is character 27, where the reader
  // learns that name is absent; in the second the closing quote of "video" is character 16.
  for (const auto& c : cases) {
    auto parsed = config::library::parse(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
  EXPECT_FALSE(config::library::parse("[] x").has_value());
}

TEST(Catalogue, EmbeddedDocumentHoldsTheBuiltinItems) {
  const std::map<AssetKind, std::string> folders = {
      {AssetKind::Image, "images/"}, {AssetKind::Song, "songs/"}, {AssetKind::Sfx, "sfx/"}, {AssetKind::Footage, "footage/"}};
  const auto& items = config::library::defaults();
  ASSERT_EQ(items.size(), 59u);
  std::map<AssetKind, int> per_kind;
  // Sets drop repeats, so reaching 59 in both at the end proves that no path and no name occurs
  // twice.
  std::set<std::string> paths, names;
  int six_tags = 0;
  for (const auto& item : items) {
    ++per_kind[item.kind];
    paths.insert(item.path);
    names.insert(item.name);
    EXPECT_TRUE(item.path.starts_with(folders.at(item.kind))) << item.path;
    EXPECT_FALSE(item.description.empty()) << item.path;
    EXPECT_TRUE(item.tags.size() == 5 || item.tags.size() == 6) << item.path;
    six_tags += item.tags.size() == 6;
    for (const auto& tag : item.tags) EXPECT_EQ(tag, store::text::lower(tag)) << item.path;
    if (item.kind == AssetKind::Sfx) EXPECT_EQ(item.tags.back(), "censor") << item.path;
  }
  EXPECT_EQ(per_kind[AssetKind::Image], 15);
  EXPECT_EQ(per_kind[AssetKind::Song], 7);
  EXPECT_EQ(per_kind[AssetKind::Sfx], 6);
  EXPECT_EQ(per_kind[AssetKind::Footage], 31);
  EXPECT_EQ(paths.size(), 59u);
  EXPECT_EQ(names.size(), 59u);
  EXPECT_EQ(six_tags, 4);
}

// Builds the asset from a hand-made entry, without database or files. The id keeps the relative
// path, while path is joined to the given root. Source and duration come out as null, but the two
// times as empty strings.
TEST(Catalogue, BuiltinAssetJsonHasNullsAndEmptyTimes) {
  config::library::DefaultAsset entry{AssetKind::Sfx, "Pop", "d", {"a"}, "sfx/pop.wav"};
  auto asset = config::library::builtin_asset(entry, "/r");
  EXPECT_EQ(store::asset::to_json(asset).dump(),
            R"({"id":"builtin:sfx/pop.wav","kind":"sfx","name":"Pop","description":"d","tags":["a"],)"
            R"("path":"/r/sfx/pop.wav","is_builtin":true,"source_url":null,"duration_ms":null,"muted":true,)"
            R"("created_at":"","updated_at":""})");
}

TEST_F(Library, PagesPutUserRowsFirstThenBuiltinsWithTheOffsetCarriedOver) {
  download();
  std::vector<std::string> users;
  // The dates run backwards, u0 on 2024-01-05 down to u4 on 2024-01-01, so insertion order equals
  // newest-first order and users can serve as the expected list.
  for (int i = 0; i < 5; ++i) users.push_back(add(AssetKind::Sfx, fmt::format("u{}", i), fmt::format("2024-01-0{} 00:00:00", 5 - i)).id);
  auto builtins = sfx_ids();
  ASSERT_GE(builtins.size(), 6u);

  auto first = store::asset::list_page(db(), AssetKind::Sfx, "", {}, 8, 0);
  ASSERT_TRUE(first.has_value());
  std::vector<std::string> expected = users;
  expected.insert(expected.end(), builtins.begin(), builtins.begin() + 3);
  EXPECT_EQ(ids(*first), expected);

  // The first page took 5 rows and 3 built-ins. Offset 8 therefore passes all the rows and 8 - 5 =
  // 3 built-ins, and this page starts at the fourth built-in.
  auto second = store::asset::list_page(db(), AssetKind::Sfx, "", {}, 8, 8);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(ids(*second), std::vector<std::string>(builtins.begin() + 3, builtins.end()));

  EXPECT_TRUE(store::asset::list_page(db(), AssetKind::Sfx, "", {}, 0, 0)->empty());
  EXPECT_TRUE(store::asset::list_page(db(), AssetKind::Sfx, "", {}, 8, 100)->empty());
  auto all = store::asset::list_by_kind(db(), AssetKind::Sfx);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), users.size() + builtins.size());
}

// Names come in pairs: one holds a pattern character, its twin has something else or nothing in
// that place. If the characters acted as wildcards, a_b would also match axb and % would match
// everything.
TEST_F(Library, PatternCharactersMatchLiterallyInRowsAndPlainlyInBuiltins) {
  download(AssetKind::Sfx);
  add(AssetKind::Sfx, "100% real", "2024-01-01 00:00:00");
  add(AssetKind::Sfx, "100 real", "2024-01-01 00:00:00");
  add(AssetKind::Sfx, "a_b", "2024-01-01 00:00:00");
  add(AssetKind::Sfx, "axb", "2024-01-01 00:00:00");
  add(AssetKind::Sfx, "back\\slash", "2024-01-01 00:00:00");
  add(AssetKind::Sfx, "backXslash", "2024-01-01 00:00:00");
  auto names = [&](const char* query) {
    auto page = store::asset::list_page(db(), AssetKind::Sfx, query, {}, 50, 0);
    EXPECT_TRUE(page.has_value()) << query;
    std::vector<std::string> out;
    for (const auto& a : page.value_or(std::vector<store::asset::Asset>{})) out.push_back(a.name);
    return out;
  };
  EXPECT_EQ(names("%"), std::vector<std::string>{"100% real"});
  EXPECT_EQ(names("a_b"), std::vector<std::string>{"a_b"});
  EXPECT_EQ(names("k\\s"), std::vector<std::string>{"back\\slash"});
  // Built-in text search is a plain, case-insensitive substring test.
  EXPECT_EQ(names("GLITCH W"), std::vector<std::string>{"Glitch Warp"});
}

TEST_F(Library, RowsAndBuiltinsFollowOneCaseRule) {
  download(AssetKind::Sfx);
  add(AssetKind::Sfx, "mine", "2024-01-01 00:00:00", {"Censor", "x\"y"});
  add(AssetKind::Sfx, "\u00c9cole", "2024-01-01 00:00:00");
  auto names = [&](const char* query, std::vector<std::string> tags) {
    auto page = store::asset::list_page(db(), AssetKind::Sfx, query, tags, 50, 0);
    EXPECT_TRUE(page.has_value()) << query;
    std::vector<std::string> out;
    for (const auto& a : page.value_or(std::vector<store::asset::Asset>{})) out.push_back(a.name);
    return out;
  };
  // Wanted tags match exactly on both sides.
  EXPECT_EQ(names("", {"Censor"}), std::vector<std::string>{"mine"});
  EXPECT_EQ(names("", {"CENSOR"}), std::vector<std::string>{});
  EXPECT_EQ(names("", {"censor"}).size(), sfx_ids().size());
  EXPECT_EQ(names("", {"x\"y"}), std::vector<std::string>{"mine"});
  // The query ignores case beyond ASCII on both sides, and sees tags, not their JSON text.
  EXPECT_EQ(names(" \u00e9COLE ", {}), std::vector<std::string>{"\u00c9cole"});
  // As a query, unlike as a wanted tag, the word ignores case: 1 row through its Censor tag plus
  // the 6 built-in sounds makes 7.
  EXPECT_EQ(names("CENSOR", {}).size(), 1u + sfx_ids().size());
  // The query is quote, comma, quote. That occurs between two tags in a JSON array but in no tag
  // or name, so a hit would mean the raw column was searched.
  EXPECT_EQ(names("\",\"", {}), std::vector<std::string>{});
}

TEST_F(Library, BuiltinSearchLowerCasesAccentedLetters) {
  download(AssetKind::Sfx);
  // The override gives the sound an accented name, and the search has to see that name and not the
  // catalogue's. The id comes from the path, so renaming leaves it unchanged.
  auto edited = store::library_override::update_asset(db(), "builtin:sfx/pop.wav", "\u00c9cole Pop", "", {});
  ASSERT_TRUE(edited.has_value());
  auto found = store::asset::builtin_assets(db(), AssetKind::Sfx, " \u00e9COLE ", {});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(ids(*found), std::vector<std::string>{"builtin:sfx/pop.wav"});
}

TEST_F(Library, MissingFilesAreNotListedButStillResolve) {
  touch(root / "sfx/pop.wav");
  auto listed = store::asset::list_by_kind(db(), AssetKind::Sfx);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(ids(*listed), std::vector<std::string>{"builtin:sfx/pop.wav"});
  auto tags = store::asset::tags_for_kind(db(), AssetKind::Sfx);
  EXPECT_EQ(*tags, (std::vector<std::string>{"censor", "pop", "punchy", "short", "subtle"}));
  // Slap.wav has no file here, yet its path is returned, so a caller cannot take a resolved path
  // as proof that the file exists.
  auto path = store::asset::resolve_path(db(), "builtin:sfx/slap.wav");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, (root / "sfx/slap.wav").string());
  auto kind = store::asset::resolve_path_and_kind(db(), "builtin:sfx/slap.wav");
  ASSERT_TRUE(kind.has_value());
  EXPECT_EQ(kind->second, AssetKind::Sfx);
  for (const char* id : {"builtin:", "builtin:sfx/none.wav", "nope"}) {
    auto missing = store::asset::resolve_path(db(), id);
    ASSERT_FALSE(missing.has_value()) << id;
    EXPECT_EQ(missing.error().kind, error::ErrorKind::NotFound);
    EXPECT_EQ(missing.error().text, fmt::format("Asset not found: {}", id));
  }
}

TEST_F(Library, TagsAreCountedMostUsedFirstThenByText) {
  // No image files are downloaded, so the counts come from rows alone: b is used twice, a and c
  // once, giving b, a, c.
  add(AssetKind::Image, "one", "2024-01-01 00:00:00", {"a", "b"});
  add(AssetKind::Image, "two", "2024-01-01 00:00:00", {"b", "c"});
  // Written by SQL to get a tags column that does not parse. The tag count passes over this row
  // and still succeeds.
  exec("INSERT INTO asset (id, kind, name, path, tags) VALUES ('bad', 'image', 'n', '/p', 'not json')");
  auto tags = store::asset::tags_for_kind(db(), AssetKind::Image);
  ASSERT_TRUE(tags.has_value());
  EXPECT_EQ(*tags, (std::vector<std::string>{"b", "a", "c"}));
  // The same damaged row fails the lists as a whole.
  auto listed = store::asset::list_by_kind(db(), AssetKind::Image);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind, error::ErrorKind::Json);
}

TEST_F(Library, DamagedOverrideTagsFailEveryList) {
  // The array is valid but followed by more text, which makes the column unreadable. No sound file
  // exists in this test, so the error comes up even though pop.wav would not have been listed.
  exec("INSERT INTO library_default_override (path, tags) VALUES ('sfx/pop.wav', '[\"a\"] x')");
  auto listed = store::asset::list_by_kind(db(), AssetKind::Sfx);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind, error::ErrorKind::Json);
  // An override is treated more strictly than a row here: a row with damaged tags is skipped by
  // the same call.
  auto tags = store::asset::tags_for_kind(db(), AssetKind::Sfx);
  ASSERT_FALSE(tags.has_value());
  EXPECT_EQ(tags.error().kind, error::ErrorKind::Json);
}

TEST_F(Library, RowsReadBackWithTheirColumnsAndMutedFlags) {
  auto made = store::asset::insert(db(), {AssetKind::Footage, "clip", "/x/clip.mp4", "https://e/x", std::nullopt, false});
  ASSERT_TRUE(made.has_value());
  auto json = store::asset::to_json(*made).dump();
  EXPECT_NE(json.find(R"("is_builtin":false,"source_url":"https://e/x","duration_ms":null,"muted":false)"), std::string::npos)
      << json;
  EXPECT_FALSE(store::asset::is_muted(db(), made->id));
  // The prefix is enough to be muted, even for a path the catalogue does not hold, and an id with
  // no row counts as muted too.
  EXPECT_TRUE(store::asset::is_muted(db(), "builtin:anything"));
  EXPECT_TRUE(store::asset::is_muted(db(), "unknown"));
  // The table accepts a kind the code does not know, so the check falls to the reader, which
  // repeats the stored text in its error.
  exec("INSERT INTO asset (id, kind, name, path) VALUES ('odd', 'Video', 'n', '/p')");
  auto odd = store::asset::resolve_path_and_kind(db(), "odd");
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().kind, error::ErrorKind::Internal);
  EXPECT_EQ(odd.error().text, "unknown asset kind: Video");
}

TEST_F(Library, EditingBuiltinsStoresOverridesAndKeepsTombstones) {
  download(AssetKind::Sfx);
  const auto& pop = *std::find_if(config::library::defaults().begin(), config::library::defaults().end(),
                                  [](const auto& e) { return e.path == "sfx/pop.wav"; });
  // Saving the catalogue's own values still writes an override row, so a row does not imply a
  // difference from the defaults.
  auto same = store::library_override::update_asset(db(), "builtin:sfx/pop.wav", pop.name, pop.description, pop.tags);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM library_default_override WHERE path = 'sfx/pop.wav' AND hidden = 0"), 1);

  ASSERT_TRUE(store::library_override::delete_asset(data_dir, db(), "builtin:sfx/pop.wav").has_value());
  EXPECT_FALSE(fs::exists(root / "sfx/pop.wav"));
  // Editing a hidden sound succeeds and returns the new values but leaves the hidden mark in
  // place, as the list and hidden_paths show below.
  auto edited = store::library_override::update_asset(db(), "builtin:sfx/pop.wav", "Renamed", "d", {"t"});
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(edited->name, "Renamed");
  EXPECT_EQ(edited->tags, std::vector<std::string>{"t"});
  touch(root / "sfx/pop.wav");  // even a file that comes back stays hidden
  auto listed = store::asset::list_by_kind(db(), AssetKind::Sfx);
  for (const auto& a : *listed) EXPECT_NE(a.id, "builtin:sfx/pop.wav");
  EXPECT_EQ(*store::library_override::hidden_paths(db()), std::vector<std::string>{"sfx/pop.wav"});

  auto unknown = store::library_override::update_asset(db(), "builtin:sfx/none.wav", "n", "", {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text, "Asset not found: builtin:sfx/none.wav");
  auto row = store::library_override::update_asset(db(), "no-such-row", "n", "", {});
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().kind, error::ErrorKind::NotFound);
}

TEST_F(Library, DeletingTwiceSucceedsForBuiltinsAndFailsForUserAssets) {
  download(AssetKind::Sfx);
  // The second pass finds the file gone and the path already hidden, and still has to succeed.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(store::library_override::delete_asset(data_dir, db(), "builtin:sfx/slap.wav").has_value());
  }
  auto mine = add(AssetKind::Song, "song", "2024-01-01 00:00:00");
  ASSERT_TRUE(store::library_override::delete_asset(data_dir, db(), mine.id).has_value());
  EXPECT_FALSE(fs::exists(mine.path));
  auto again = store::library_override::delete_asset(data_dir, db(), mine.id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text, "Asset not found: " + mine.id);

  auto gone = add(AssetKind::Song, "gone", "2024-01-01 00:00:00");
  fs::remove(gone.path);
  EXPECT_TRUE(store::library_override::delete_asset(data_dir, db(), gone.id).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset"), 0);
}

TEST_F(Library, DeletesNeverReachOutsideTheLibraryDirectory) {
  fs::path outside = dir.path() / "outside";
  touch(outside / "victim.mp3");
  fs::create_directory_symlink(outside, data_dir / "library" / "linked");
  struct Case {
    std::string stored;
  } cases[] = {
      {(data_dir / "library" / ".." / "outside-sibling.mp3").string()},
      {(data_dir / "library" / "linked" / "victim.mp3").string()},
      {(outside / "victim.mp3").string()},
      {(data_dir / "library").string()},
      {"library/relative.mp3"},
  };
  // The stored paths leave by dot-dot, pass through the linked directory, lie outside outright,
  // name the library folder itself, or are relative. The first and the last have no file behind
  // them, so the refusal does not depend on one existing.
  for (const auto& c : cases) {
    exec(fmt::format("DELETE FROM asset; INSERT INTO asset (id, kind, name, path) VALUES ('a', 'song', 'n', '{}')",
                     c.stored));
    auto removed = store::library_override::delete_asset(data_dir, db(), "a");
    ASSERT_FALSE(removed.has_value()) << c.stored;
    EXPECT_EQ(removed.error().kind, error::ErrorKind::Internal);
    EXPECT_EQ(removed.error().text, "path outside library directory");
    EXPECT_EQ(count("SELECT COUNT(*) FROM asset"), 1);
  }
  EXPECT_TRUE(fs::exists(outside / "victim.mp3"));
  // A link that is itself the stored file goes away without its target.
  fs::create_symlink(outside / "victim.mp3", data_dir / "library" / "link.mp3");
  exec(fmt::format("DELETE FROM asset; INSERT INTO asset (id, kind, name, path) VALUES ('b', 'song', 'n', '{}')",
                   (data_dir / "library" / "link.mp3").string()));
  EXPECT_TRUE(store::library_override::delete_asset(data_dir, db(), "b").has_value());
  // symlink_status looks at the link itself. Plain exists would follow it, and a link left
  // dangling would look deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_dir / "library" / "link.mp3")));
  EXPECT_TRUE(fs::exists(outside / "victim.mp3"));
}

}  // namespace
