// Runs in its own process so that the assets root is never set.
#include <gtest/gtest.h>

#include "store/asset.hpp"
#include "store/library_override.hpp"
#include "support/temp_db.hpp"

namespace {

class NoAssetsRoot : public test_support::DbTest {};

// An id of the built-in form is treated like any unknown id here, with the same "not found" result
// for resolving and deleting.
TEST_F(NoAssetsRoot, BuiltinItemsAreAbsentAndTheirIdsNameNothing) {
  auto listed = store::asset::list_by_kind(db(), store::asset::AssetKind::Sfx);
  ASSERT_TRUE(listed.has_value());
  // Having no built-in items is a successful, empty list, not an error.
  EXPECT_TRUE(listed->empty());
  const std::string id = "builtin:sfx/pop.wav";
  auto resolved = store::asset::resolve_path(db(), id);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().text, "Asset not found: " + id);
  auto deleted = store::library_override::delete_asset(dir.path(), db(), id);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().kind, error::ErrorKind::NotFound);
  // The refused delete must not leave an override row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM library_default_override"), 0);
}

}  // namespace
