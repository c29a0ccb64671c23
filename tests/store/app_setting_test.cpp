#include "store/app_setting.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "support/temp_db.hpp"

namespace {

namespace settings = store::app_setting;

class Settings : public test_support::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
  }
  std::string stored(const char* key) { return settings::get(db(), key).value().value_or("<none>"); }
};

TEST_F(Settings, SetReplacesTheValueAndTimeWithoutASecondRow) {
  EXPECT_FALSE(settings::get(db(), "k").value().has_value());
  ASSERT_TRUE(settings::set(db(), "k", "one").has_value());
  exec("UPDATE app_setting SET updated_at = '2020-01-01 00:00:00'");
  ASSERT_TRUE(settings::set(db(), "k", "two").has_value());
  EXPECT_EQ(stored("k"), "two");
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_setting"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_setting WHERE updated_at <> '2020-01-01 00:00:00'"), 1);
  EXPECT_TRUE(settings::remove(db(), "k").has_value());
  EXPECT_TRUE(settings::remove(db(), "k").has_value());
  EXPECT_FALSE(settings::get(db(), "k").value().has_value());
}

TEST_F(Settings, InstallIdIsMadeOnceAndBlankValuesAreReplaced) {
  auto first = settings::install_id(db());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 36u);
  EXPECT_EQ(settings::install_id(db()).value(), *first);
  ASSERT_TRUE(settings::set(db(), settings::kInstallId, "   ").has_value());
  auto fresh = settings::install_id(db());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(*fresh, *first);
  EXPECT_EQ(fresh->size(), 36u);
  ASSERT_TRUE(settings::set(db(), settings::kInstallId, " kept as is ").has_value());
  EXPECT_EQ(settings::install_id(db()).value(), " kept as is ");
}

TEST_F(Settings, ConcurrentFirstCallersShareOneInstallId) {
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (auto& id : ids) threads.emplace_back([&] { id = settings::install_id(db()).value_or(""); });
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids.front());
  EXPECT_EQ(ids.front().size(), 36u);
}

}  // namespace
