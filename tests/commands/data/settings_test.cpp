#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "command_support.hpp"
#include "commands/settings.hpp"
#include "config/assets.hpp"
#include "i18n/i18n.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::CommandTest;
using test_support::expected_message;
using nlohmann::json;

class LocaleCommands : public CommandTest {};

TEST_F(LocaleCommands, SetStoresFirstThenSwitchesTheLanguage) {
  EXPECT_EQ(ok("get_ui_locale"), "en");
  EXPECT_EQ(ok("set_ui_locale", {{"locale", "de"}}), nullptr);
  EXPECT_EQ(ok("get_ui_locale"), "de");
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_setting WHERE key = 'ui_locale' AND value = 'de'"), 1);

  // A failed save answers the error and leaves the language as it was.
  exec("CREATE TRIGGER no_settings BEFORE UPDATE ON app_setting BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  const auto german = failure("set_ui_locale", {{"locale", "fr"}});
  EXPECT_EQ(ok("get_ui_locale"), "de");
  // The failure is told in the current language.
  i18n::set_current_locale(i18n::Locale::En);
  EXPECT_NE(failure("set_ui_locale", {{"locale", "fr"}}), german);
  EXPECT_FALSE(german.empty());
  i18n::set_current_locale(i18n::Locale::De);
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

class ModelCommands : public CommandTest {};

TEST_F(ModelCommands, LocalModelStatusNamesTheFileAndWhereItGoes) {
  namespace fs = std::filesystem;
  if (!config::assets::root_if_set()) {
    config::assets::set_root(test_support::process_temp_dir("brolvek-settings-assets"));
  }
  const auto dir = config::assets::root() / "models";
  const auto file = dir / "Qwen3.5-9B-UD-Q4_K_XL.gguf";
  fs::remove(file);
  EXPECT_EQ(ok("local_model_status"),
            (json{{"file", "Qwen3.5-9B-UD-Q4_K_XL.gguf"}, {"dir", dir.string()}, {"present", false}}));
  fs::create_directories(dir);
  std::ofstream(file) << "GGUF";
  EXPECT_EQ(ok("local_model_status")["present"], true);
  fs::remove(file);
}

TEST_F(ModelCommands, CatalogueInOrder) {
  const auto models = ok("list_llm_models");
  ASSERT_EQ(models.size(), 4u);
  const auto body = call("list_llm_models").body;
  EXPECT_EQ(body.substr(0, body.find('}') + 1),
            R"([{"id":"qwen3.5-9b","provider":"local","label":"Built-in","blurb":"Runs on your computer. Free, private, )"
            R"(works offline. Recommended if your computer has a graphics card with at least 8 GB of dedicated VRAM, )"
            R"(or is a Mac with at least 32 GB of unified memory.","needs_network":false,"needs_key":false,)"
            R"("is_default":true,"est_cost_per_hour_usd":null})");
  struct Row {
    const char* id;
    const char* label;
    bool is_default;
    double cost;
  };
  const Row cloud[] = {{"openai-sol", "GPT-5.6 Sol", false, 0.4},
                       {"openai-terra", "GPT-5.6 Terra", false, 0.2},
                       {"openai-luna", "GPT-5.6 Luna", true, 0.03}};
  for (std::size_t i = 0; i < std::size(cloud); ++i) {
    const auto& m = models[i + 1];
    EXPECT_EQ(m["id"], cloud[i].id);
    EXPECT_EQ(m["label"], cloud[i].label);
    EXPECT_EQ(m["provider"], "openai");
    EXPECT_EQ(m["needs_network"], true);
    EXPECT_EQ(m["needs_key"], true);
    EXPECT_EQ(m["is_default"], cloud[i].is_default);
    EXPECT_EQ(m["est_cost_per_hour_usd"], cloud[i].cost);
  }
  EXPECT_EQ(models[3]["blurb"], "Fastest and cheapest \u2014 good for long videos.");
}

TEST_F(ModelCommands, ChoicesAreStoredInCanonicalForm) {
  EXPECT_EQ(ok("default_llm_model"), json::parse(R"({"chosen":false,"model":{"provider":"local","model":"qwen3.5-9b"}})"));
  struct Case {
    json model;
    const char* provider;
    const char* id;
  };
  const Case cases[] = {
      {{{"provider", "  OpenAI "}, {"model", "gpt-9"}}, "openai", "openai-luna"},
      {{{"provider", "openai"}, {"model", "openai-terra"}}, "openai", "openai-terra"},
      {{{"provider", "openai"}, {"model", "openai-sol"}}, "openai", "openai-sol"},
      {{{"provider", "openai"}, {"model", "OPENAI-SOL"}}, "openai", "openai-luna"},
      {{{"provider", "openai"}}, "openai", "openai-luna"},
      {{{"provider", "open ai"}, {"model", "openai-sol"}}, "local", "qwen3.5-9b"},
      {{{"provider", "local"}, {"model", "llama"}}, "local", "qwen3.5-9b"},
      {json::object(), "local", "qwen3.5-9b"},
  };
  for (const auto& c : cases) {
    const json expected = {{"chosen", true}, {"model", {{"provider", c.provider}, {"model", c.id}}}};
    EXPECT_EQ(ok("set_default_llm_model", {{"model", c.model}}), expected) << c.model;
    EXPECT_EQ(ok("default_llm_model"), expected) << c.model;
  }
  // Only the object form is a model choice; nothing is stored for another.
  ok("set_default_llm_model", {{"model", {{"provider", "local"}}}});
  for (const json& wrong : {json("openai"), json::array({"openai", "openai-sol"}), json(7)}) {
    const auto refused = call("set_default_llm_model", {{"model", wrong}});
    EXPECT_EQ(refused.status, 400) << wrong;
    EXPECT_TRUE(refused.value.is_string()) << refused.body;
    EXPECT_NE(refused.body.find("expected struct ModelConfig"), std::string::npos) << refused.body;
  }
  EXPECT_EQ(ok("default_llm_model")["model"]["provider"], "local");

  // A choice stored in an older, loose form is answered canonically; an unreadable one as no choice.
  exec(R"(UPDATE app_setting SET value = '{"provider":"OPENAI","model":"openai-terra"}' WHERE key = 'default_llm_model')");
  EXPECT_EQ(ok("default_llm_model")["model"]["provider"], "openai");
  exec("UPDATE app_setting SET value = 'garbage' WHERE key = 'default_llm_model'");
  EXPECT_EQ(ok("default_llm_model")["chosen"], false);
}

class KeyCommands : public CommandTest {};

TEST_F(KeyCommands, OnlyTheHintLeavesAndTheKeyIsSealed) {
  EXPECT_EQ(ok("openai_key_status"), json::parse(R"({"present":false,"hint":""})"));
  const std::string key = "sk-proj-Secret1234abcd";
  EXPECT_EQ(ok("set_openai_api_key", {{"key", "  " + key + "\n"}}), json::parse(R"({"present":true,"hint":"abcd"})"));
  EXPECT_EQ(ok("openai_key_status"), json::parse(R"({"present":true,"hint":"abcd"})"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_setting WHERE key = 'openai_api_key' AND instr(value, 'Secret1234') = 0"), 1);

  // A blank key is refused and the stored one stays.
  EXPECT_EQ(failure("set_openai_api_key", {{"key", " \t "}}), expected_message(error::invalid_input({"error.openai.keyRequired", {}})));
  EXPECT_EQ(ok("openai_key_status")["hint"], "abcd");

  // A key with characters no key has is refused too: it would be sent inside a
  // request header line, where a line break starts a header of its own.
  for (const std::string& bad : std::vector<std::string>{"sk-abc\r\nX-Injected: yes", "sk-abc def", "sk-kl\xC3\xBC\x63hel", std::string("sk-a\0b", 6)}) {
    EXPECT_EQ(failure("set_openai_api_key", {{"key", bad}}), expected_message(error::invalid_input({"error.openai.keyMalformed", {}}))) << bad;
  }
  EXPECT_EQ(ok("openai_key_status")["hint"], "abcd");

  EXPECT_EQ(ok("clear_openai_api_key"), json::parse(R"({"present":false,"hint":""})"));
  EXPECT_EQ(ok("clear_openai_api_key"), json::parse(R"({"present":false,"hint":""})"));
}

TEST_F(KeyCommands, FreeTextsAreBoundedBeforeAnythingIsStored) {
  ok("set_openai_api_key", {{"key", "sk-kept-5678"}});
  const std::string huge(16u << 20, 'k');
  const std::string long_name(app::args::kMaxNameBytes + 1, 'n');
  const std::string long_text(app::args::kMaxLongTextBytes + 1, 't');
  const auto config = json::parse(
      R"({"detection":{"genre":"talk","clip_length":[15,60],"prompt":"p"},"captions":{},"layout":{"ratio":"9:16","mode":"face"}})");
  struct Case {
    const char* command;
    json args;
    const char* key;
  };
  const Case cases[] = {
      {"set_openai_api_key", {{"key", huge}}, "key"},
      {"set_openai_api_key", {{"key", std::string(app::args::kMaxKeyBytes + 1, 'k')}}, "key"},
      {"create_prompt_preset", {{"kind", "detect"}, {"promptText", long_text}}, "promptText"},
      {"save_config_preset", {{"input", {{"name", long_name}, {"config", config}}}}, "input"},
      {"save_style_preset", {{"input", {{"name", long_name}, {"kind", "text"}, {"style", {}}}}}, "input"},
      {"save_style_preset", {{"input", {{"name", "n"}, {"kind", long_name}, {"style", {}}}}}, "input"},
      {"update_asset", {{"id", "a"}, {"name", long_name}, {"description", ""}, {"tags", json::array()}}, "name"},
      {"update_asset", {{"id", "a"}, {"name", "n"}, {"description", long_text}, {"tags", json::array()}}, "description"},
      {"update_asset", {{"id", "a"}, {"name", "n"}, {"description", ""}, {"tags", {"ok", long_name}}}, "tags"},
      {"remember_censor_words", {{"words", {"fine", long_name}}}, "words"},
  };
  for (const auto& c : cases) {
    const auto refused = call(c.command, c.args);
    EXPECT_EQ(refused.status, 400) << c.command;
    const auto expected_start = std::string("invalid args `") + c.key + "` for command `" + c.command + "`: invalid length ";
    EXPECT_TRUE(refused.value.is_string() && refused.value.get<std::string>().starts_with(expected_start))
        << refused.body.substr(0, 200);
  }
  EXPECT_EQ(ok("openai_key_status")["hint"], "5678");
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM prompt_preset WHERE is_builtin = 0) + (SELECT COUNT(*) FROM config_preset) + "
                  "(SELECT COUNT(*) FROM style_preset) + (SELECT COUNT(*) FROM censor_word)"),
            0);
  // At the bound itself a text is taken.
  EXPECT_EQ(ok("set_openai_api_key", {{"key", std::string(app::args::kMaxKeyBytes - 4, 'k') + "wxyz"}})["hint"], "wxyz");
}

TEST_F(KeyCommands, TheEnvironmentKeyServesWhenNoneIsStored) {
  ::setenv("BROLVEK_OPENAI_API_KEY", " sk-env-9876 ", 1);
  EXPECT_EQ(ok("openai_key_status")["hint"], "9876");
  ok("set_openai_api_key", {{"key", "sk-stored-1111"}});
  EXPECT_EQ(ok("openai_key_status")["hint"], "1111");
  EXPECT_EQ(ok("clear_openai_api_key"), json::parse(R"({"present":true,"hint":"9876"})"));
  ::setenv("BROLVEK_OPENAI_API_KEY", "   ", 1);
  EXPECT_EQ(ok("openai_key_status")["present"], false);
}

TEST(KeyHint, LastFourCharactersNotBytes) {
  struct Case {
    const char* text;
    const char* hint;
  };
  const Case cases[] = {
      {"", ""}, {"ab", "ab"}, {"abcd", "abcd"}, {"sk-12345", "2345"}, {"x\u00e9\u00e8\u20ac\U0001F600", "\u00e9\u00e8\u20ac\U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::settings::last_chars(c.text, 4), c.hint) << c.text;
}

}  // namespace
