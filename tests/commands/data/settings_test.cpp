#include <gtest/gtest.h>

#include "command_support.hpp"

namespace {

using test_support::CommandTest;
using nlohmann::json;

class LocaleCommands : public CommandTest {};

TEST_F(LocaleCommands, SetStoresFirstThenSwitchesTheLanguage) {
  EXPECT_EQ(ok("get_ui_locale"), "en");
  EXPECT_EQ(ok("set_ui_locale", {{"locale", "de"}}), nullptr);
  EXPECT_EQ(ok("get_ui_locale"), "de");
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_setting WHERE key = 'ui_locale' AND value = 'de'"), 1);

  // A failed save answers the error and leaves the language as it was.
  exec("CREATE TRIGGER no_settings BEFORE UPDATE ON app_setting BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  failure("set_ui_locale", {{"locale", "fr"}});
  EXPECT_EQ(ok("get_ui_locale"), "de");
}

TEST_F(LocaleCommands, OnlyTheEightLowerCaseCodesAreAccepted) {
  for (const auto& bad : {json("DE"), json("de-DE"), json(""), json("xx"), json(3), json(nullptr)}) {
    const auto answer = call("set_ui_locale", {{"locale", bad}});
    EXPECT_EQ(answer.status, 400) << bad;
    EXPECT_TRUE(answer.value.is_string()) << bad;  // refused before the body ran
  }
  EXPECT_EQ(call("set_ui_locale").status, 400);
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_setting WHERE key = 'ui_locale'"), 0);
  for (const auto* code : {"en", "de", "fr", "it", "es", "pl", "nl", "ro"}) {
    ok("set_ui_locale", {{"locale", code}});
    EXPECT_EQ(ok("get_ui_locale"), code);
  }
}

}  // namespace
