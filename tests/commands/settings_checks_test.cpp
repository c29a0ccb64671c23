/*
 * Checks the API key test and the online probe by sending both through the bridge to a local
 * server that answers from a script. The base URL in the environment points the commands at that
 * server, and the key comes from the test database. Each scripted reply serves one request, so the
 * number received also shows when nothing was sent.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/settings.hpp"
#include "main/bridge.hpp"
#include "servers/llm_server.hpp"
#include "store/app_setting.hpp"
#include "support/temp_db.hpp"

namespace {

// The key test and the online probe through the bridge, against a test server
// standing in for the cloud API.
class SettingsChecks : public test_support::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ::unsetenv("BROLVEK_OPENAI_API_KEY");
    // The folder and database come from the base fixture, so its SetUp must have run before they
    // are handed to the app.
    app.data_dir = dir.path();
    app.db = db();
    commands::settings::register_commands(registry);
    app::runtime::start(app.runtime);
    app::open_gate(app);
  }
  void TearDown() override {
    app::runtime::stop(app.runtime);
    ::unsetenv("BROLVEK_OPENAI_BASE_URL");
  }

  platform::shell::IpcReply call(const std::string& command) { return start::bridge::handle(app, registry, command, "{}"); }
  // Replaces an earlier value, so a test can switch servers midway; TearDown removes it for the
  // next test.
  void use(const std::string& base) { ::setenv("BROLVEK_OPENAI_BASE_URL", base.c_str(), 1); }

  app::App app;
  app::Registry registry;
};

test_servers::Script replies(std::vector<test_servers::Reply> list) { return {std::move(list), {}, {}}; }

}  // namespace

TEST_F(SettingsChecks, KeyTestNeedsAKeyAndAnswersTheCloudsVerdict) {
  test_servers::LlmServer server(replies({test_servers::error_reply(200, {{"data", nlohmann::json::array()}}),
                                          test_servers::error_reply(401, {}), test_servers::error_reply(403, {})}));
  use(server.base_url());

  auto missing = call("test_openai_api_key");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, app::reply_error(error::invalid_input(i18n::msg("error.openai.keyMissing"))).body);
  // Without a key the refusal is made locally and no scripted reply is used up.
  EXPECT_TRUE(server.received().empty());

  ASSERT_TRUE(store::app_setting::set_openai_api_key(db(), "sk-stored-9876").has_value());
  auto good = call("test_openai_api_key");
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body, "null");
  EXPECT_EQ(server.received().back().headers.at("authorization"), "Bearer sk-stored-9876");

  auto region = call("test_openai_api_key");
  EXPECT_EQ(region.body, app::reply_error(error::openai({error::LlmFailureKind::Region, 0, {}}, "HTTP 403")).body);
  // The two calls made with a key use up all three replies. The verdict reported is that of the
  // final 403, not of the 401 before it.
  EXPECT_EQ(server.received().size(), 3u);
}

TEST_F(SettingsChecks, OnlineWhenTheApiAnswersAnything) {
  std::string closed;
  {
    // Even a 401 counts as online: any answer proves that the service can be reached.
    test_servers::LlmServer server(replies({test_servers::error_reply(401, {})}));
    use(server.base_url());
    auto online = call("check_online");
    EXPECT_EQ(online.status, 200);
    EXPECT_EQ(online.body, "true");
    closed = server.base_url();
  }
  // The server was destroyed at the end of the block, so nothing listens at the saved address and
  // the probe fails to connect.
  use(closed);
  EXPECT_EQ(call("check_online").body, "false");
}
