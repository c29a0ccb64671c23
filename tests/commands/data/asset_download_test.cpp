// The download commands through the bridge, with the embedded manifest.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "command_support.hpp"
#include "platform/shell/events.hpp"

namespace {

using nlohmann::json;

class AssetDownloads : public test_support::CommandTest {
 protected:
  std::vector<nlohmann::ordered_json> progress_events() {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : platform::shell::events::since(app.events, 0)) {
      auto parsed = nlohmann::ordered_json::parse(e.data);
      if (parsed["event"] == "assets://progress") out.push_back(parsed["payload"]);
    }
    return out;
  }
};

TEST_F(AssetDownloads, ARunOverNothingMissingSendsOnlyCompleted) {
  auto status = call("assets_status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(json::parse(status.body)["ready"], true);
  EXPECT_TRUE(ok("download_assets").is_null());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lib::is_set(app.asset_download.running) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(lib::is_set(app.asset_download.running));
  auto sent = progress_events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["status"], "completed");
  EXPECT_EQ(sent[0]["fraction"], 1.0);
}

TEST_F(AssetDownloads, AnUnreadableDeletionListIsAnErrorNotAnEmptyList) {
  exec("DROP TABLE library_default_override");
  EXPECT_NE(call("assets_status").status, 200);
  EXPECT_NE(call("download_assets").status, 200);
  // The refused run left the flag down: nothing is running.
  EXPECT_FALSE(lib::is_set(app.asset_download.running));
  EXPECT_TRUE(progress_events().empty());
}

TEST_F(AssetDownloads, ASecondCallDuringARunStartsNothing) {
  ASSERT_TRUE(lib::claim(app.asset_download.running));  // a run under way
  EXPECT_TRUE(ok("download_assets").is_null());
  EXPECT_TRUE(lib::is_set(app.asset_download.running));
  EXPECT_TRUE(progress_events().empty());
  lib::clear(app.asset_download.running);
}

}  // namespace
