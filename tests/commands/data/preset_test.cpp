#include <gtest/gtest.h>

#include "command_support.hpp"
#include "domain/prompt.hpp"

namespace {

using nlohmann::json;
using test_support::CommandTest;
using test_support::expected_message;

class PresetCommands : public CommandTest {};

TEST_F(PresetCommands, PromptPresetsAreNamedFromTheirFirstLine) {
  const std::string sixty(60, 'a');
  struct Case {
    std::string text;
    std::string name;
  };
  const Case cases[] = {
      {"\n  \r\n   Funny bits   \nmore lines\n", "Funny bits"},
      {sixty + "b\nnext", sixty + "\u2026"},
      {sixty, sixty},
      {std::string(59, 'x') + "\u00e9\u00e9", std::string(59, 'x') + "\u00e9\u2026"},  // characters, not bytes
      {"  \n\t\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto preset = ok("create_prompt_preset", {{"kind", "edit"}, {"promptText", c.text}});
    EXPECT_EQ(preset["name"], c.name) << c.text;
    EXPECT_EQ(preset["prompt_text"], c.text);
    EXPECT_EQ(preset["kind"], "edit");
    EXPECT_EQ(preset["is_builtin"], false);
  }
  // Every call makes a new row, even for the same text.
  EXPECT_EQ(ok("list_prompt_presets", {{"kind", "edit"}}).size(), std::size(cases));
  EXPECT_EQ(ok("list_prompt_presets", {{"kind", "detect"}}), json::array());
  EXPECT_EQ(call("list_prompt_presets", {{"kind", "Detect"}}).status, 400);
}

TEST_F(PresetCommands, PromptPresetDeleteAndDefaults) {
  const auto preset = ok("create_prompt_preset", {{"kind", "detect"}, {"promptText", "Find jokes"}});
  EXPECT_EQ(ok("delete_prompt_preset", {{"id", preset["id"]}}), nullptr);
  EXPECT_EQ(failure("delete_prompt_preset", {{"id", preset["id"]}}),
            expected_message(error::not_found("Prompt preset not found: " + preset["id"].get<std::string>())));

  EXPECT_EQ(ok("default_prompt", {{"kind", "detect"}}), domain::prompt::builtin_template(domain::prompt::PromptKind::Detect));
  EXPECT_EQ(ok("default_prompt", {{"kind", "edit"}}), domain::prompt::builtin_template(domain::prompt::PromptKind::Edit));
  EXPECT_EQ(call("default_prompt", {{"kind", "other"}}).status, 400);
}

json preset_config(const std::string& genre) {
  return json::parse(R"({"detection":{"genre":")" + genre +
                     R"(","clip_length":[15,60],"prompt":"p"},"captions":{},"layout":{"ratio":"9:16","mode":"face"}})");
}

TEST_F(PresetCommands, ConfigPresetsKeepTheirIdUnderAnyCase) {
  const auto first = ok("save_config_preset", {{"input", {{"name", "  Podcast "}, {"config", preset_config("talk")}}}});
  EXPECT_EQ(first["name"], "Podcast");
  EXPECT_EQ(first["config"]["detection"]["genre"], "talk");
  const auto second = ok("save_config_preset", {{"input", {{"name", "PODCAST"}, {"config", preset_config("comedy")}}}});
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["name"], "PODCAST");
  const auto other = ok("save_config_preset", {{"input", {{"name", "Gaming"}, {"config", preset_config("games")}}}});
  exec("UPDATE config_preset SET updated_at = '2020-01-01' WHERE name = 'PODCAST'");
  const auto listed = ok("list_config_presets");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], other["id"]);  // most recently saved first
  EXPECT_EQ(listed[1]["config"]["detection"]["genre"], "comedy");

  EXPECT_EQ(failure("save_config_preset", {{"input", {{"name", "  "}, {"config", preset_config("x")}}}}),
            expected_message(error::invalid_input({"error.configPreset.nameRequired", {}})));
  EXPECT_EQ(call("save_config_preset", {{"input", {{"name", "Broken"}, {"config", {{"detection", 1}}}}}}).status, 400);
  EXPECT_EQ(ok("delete_config_preset", {{"id", other["id"]}}), nullptr);
  EXPECT_EQ(failure("delete_config_preset", {{"id", "gone"}}), expected_message(error::not_found("Config preset not found: gone")));
  EXPECT_EQ(ok("list_config_presets").size(), 1u);
}

TEST_F(PresetCommands, AStyleIsTakenAsAnObjectOrAnArrayInTheReadersWords) {
  const auto object = ok("save_style_preset", {{"input", json::parse(R"({"name":"n","kind":"text","style":[1],"x":0})")}});
  EXPECT_EQ(object["style"], json::parse("[1]"));
  const auto array = ok("save_style_preset", {{"input", json::parse(R"(["n","caption",null])")}});
  EXPECT_EQ(array["kind"], "caption");
  EXPECT_EQ(array["style"], nullptr);
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {R"({"name":"n","style":1})", "missing field `kind`"},
      {R"(["n","k"])", "invalid length 2, expected struct SaveStylePreset with 3 elements"},
      {R"(["n","k",1,2])", "invalid length 4, expected fewer elements in array"},
      {R"("text")", "invalid type: string \"text\", expected struct SaveStylePreset"},
      {R"({"name":1,"kind":"k","style":1})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"n","kind":["k"],"style":1})", "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    const auto refused = call("save_style_preset", {{"input", json::parse(c.input)}});
    EXPECT_EQ(refused.status, 400) << c.input;
    EXPECT_EQ(refused.value, std::string("invalid args `input` for command `save_style_preset`: ") + c.error) << c.input;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM style_preset"), 2);
}

TEST_F(PresetCommands, StylePresetsUpsertByKindAndNameWithoutRegardToCase) {
  const json bold = {{"fontWeight", 800}, {"color", "#fff"}};
  const auto first = ok("save_style_preset", {{"input", {{"name", "BOLD"}, {"kind", "caption"}, {"style", bold}}}});
  const auto again = ok("save_style_preset", {{"input", {{"name", " bold "}, {"kind", "caption"}, {"style", 7}}}});
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(again["name"], "bold");
  EXPECT_EQ(again["style"], 7);
  const auto text = ok("save_style_preset", {{"input", {{"name", "bold"}, {"kind", "text"}, {"style", bold}}}});
  EXPECT_NE(text["id"], first["id"]);
  EXPECT_EQ(text["style"], bold);

  const auto captions = ok("list_style_presets", {{"kind", "caption"}});
  ASSERT_EQ(captions.size(), 1u);
  EXPECT_EQ(captions[0]["name"], "bold");
  EXPECT_EQ(ok("list_style_presets", {{"kind", "other"}}), json::array());

  struct Case {
    json input;
    std::string key;
  };
  const Case refused[] = {
      {{{"name", " "}, {"kind", "text"}, {"style", bold}}, "error.style.nameRequired"},
      {{{"name", "x"}, {"kind", "  "}, {"style", bold}}, "error.style.kindRequired"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(failure("save_style_preset", {{"input", c.input}}), expected_message(error::invalid_input({c.key, {}})));
  }
  EXPECT_EQ(ok("delete_style_preset", {{"id", text["id"]}}), nullptr);
  EXPECT_EQ(failure("delete_style_preset", {{"id", "gone"}}), expected_message(error::not_found("Style preset not found: gone")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM style_preset"), 1);
}

TEST_F(PresetCommands, CensorWordsMergeWithoutRegardToCase) {
  EXPECT_EQ(ok("remember_censor_words", {{"words", {"Darn", "  darn ", "", "heck"}}}), nullptr);
  EXPECT_EQ(ok("list_censor_words"), json({"darn", "heck"}));
  EXPECT_EQ(count("SELECT uses FROM censor_word WHERE word = 'darn'"), 2);
  EXPECT_EQ(ok("forget_censor_word", {{"word", " DARN "}}), nullptr);
  EXPECT_EQ(ok("forget_censor_word", {{"word", "never said"}}), nullptr);
  EXPECT_EQ(ok("list_censor_words"), json({"heck"}));
  EXPECT_EQ(call("remember_censor_words", {{"words", {"a", 1}}}).status, 400);
  EXPECT_EQ(call("remember_censor_words", {{"words", "a"}}).status, 400);
}

}  // namespace
