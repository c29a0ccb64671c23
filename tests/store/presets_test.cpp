/*
 * Covers prompt presets, style presets and remembered censor words, along with the prompt names
 * and templates that need no database. The three stores treat a repeated entry differently: a
 * prompt is added as a new row, a style takes over the row with the same name and kind, and a word
 * raises its count. Timestamps are set by SQL wherever an order or a change of time has to be
 * certain.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "store/censor_word.hpp"
#include "store/prompt.hpp"
#include "store/style_preset.hpp"
#include "store/text.hpp"
#include "support/temp_db.hpp"

namespace {

using store::prompt::PromptKind;

class Presets : public test_support::DbTest {};

// ---------------------------------------------------------------- prompt presets

TEST(PromptName, FirstNonBlankLineTrimmedAndCutAtSixtyCharacters) {
  // 58 letters plus two accented ones make 60 characters but 62 bytes, so a limit counted in bytes
  // would cut this string too early.
  std::string sixty(58, 'a');
  sixty += "\u00e9\u00e9";  // two-byte characters count once each
  struct Case {
    std::string text;
    std::string name;
  } cases[] = {
      {"\n  \r\n\t  Find the  best bits \r\nsecond line", "Find the  best bits"},
      {sixty, sixty},
      {sixty + "b", sixty + "\u2026"},
      {"", ""},
      {" \n\u00a0\n", ""},
      {"\u3000wide space\u3000", "wide space"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store::prompt::name_from_text(c.text), c.name) << c.text;
  }
  // 60 characters are kept and the ellipsis adds one, which makes 61. The ellipsis takes three
  // bytes in UTF-8 but counts once.
  EXPECT_EQ(store::text::length(store::prompt::name_from_text(sixty + "b")), 61u);
}

TEST_F(Presets, PromptPresetsKeepTheTextAndListByKindNewestFirst) {
  // The name comes from the first line that is not blank, here the third, while the text itself
  // must be kept with its blank lines and spaces.
  std::string body = "\n\n   Hook first  \nthen more";
  auto first = store::prompt::create(db(), PromptKind::Edit, body);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->name, "Hook first");
  EXPECT_EQ(first->prompt_text, body);
  EXPECT_FALSE(first->is_builtin);
  EXPECT_EQ(first->id.size(), 36u);
  // Only created_at moves back, which puts this preset behind the next one; updated_at keeps its
  // value, so the JSON check below takes it from the returned preset.
  exec("UPDATE prompt_preset SET created_at = '2020-01-01 00:00:00'");
  // Empty text is allowed and gives an empty name, whereas a style with a blank name is refused.
  auto second = store::prompt::create(db(), PromptKind::Edit, "");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->name, "");
  ASSERT_TRUE(store::prompt::create(db(), PromptKind::Detect, "other").has_value());

  auto edits = store::prompt::list(db(), PromptKind::Edit);
  ASSERT_TRUE(edits.has_value());
  ASSERT_EQ(edits->size(), 2u);
  EXPECT_EQ((*edits)[0].id, second->id);
  EXPECT_EQ((*edits)[1].id, first->id);
  // Inside the raw string \n is a backslash and an n, as JSON escapes a line break. The doubled
  // braces are how fmt writes a literal brace.
  EXPECT_EQ(store::prompt::to_json((*edits)[1]).dump(),
            fmt::format(R"({{"id":"{}","kind":"edit","name":"Hook first","prompt_text":"\n\n   Hook first  \nthen more",)"
                        R"("is_builtin":false,"created_at":"2020-01-01 00:00:00","updated_at":"{}"}})",
                        first->id, first->updated_at));
}

TEST_F(Presets, DeletingAPromptPresetTwiceFailsTheSecondTime) {
  auto made = store::prompt::create(db(), PromptKind::Detect, "x");
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(store::prompt::remove(db(), made->id).has_value());
  auto again = store::prompt::remove(db(), made->id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, error::ErrorKind::NotFound);
  EXPECT_EQ(again.error().text, "Prompt preset not found: " + made->id);
}

TEST(PromptKinds, OnlyTheTwoTextsAreAcceptedAndTemplatesKeepPlaceholders) {
  EXPECT_EQ(store::prompt::parse_kind("edit"), PromptKind::Edit);
  EXPECT_EQ(store::prompt::parse_kind("detect"), PromptKind::Detect);
  EXPECT_FALSE(store::prompt::parse_kind("Edit").has_value());
  EXPECT_FALSE(store::prompt::parse_kind("").has_value());
  auto detect = domain::prompt::builtin_template(PromptKind::Detect);
  auto edit = domain::prompt::builtin_template(PromptKind::Edit);
  EXPECT_TRUE(detect.starts_with("Analyze the transcript of a longer {{content_type}} video and find the most "
                                 "clip-worthy MOMENTS for vertical short clips"));
  EXPECT_TRUE(edit.starts_with("Analyze the transcript segments of ONE promising moment from a longer video and "
                               "produce ONE vertical short-clip edit plan"));
  // The exact sizes pin the template texts, so a change of even one character in length has to be
  // matched here.
  EXPECT_EQ(detect.size(), 2397u);
  EXPECT_EQ(edit.size(), 4185u);
  // The placeholder is 16 characters: 12 for the name and 2 for each pair of braces. The second
  // search starts one past the first match, so it finds only a further placeholder.
  const auto placeholder = detect.find("{{");
  EXPECT_EQ(detect.substr(placeholder, 16), "{{content_type}}");
  EXPECT_EQ(detect.find("{{", placeholder + 1), std::string_view::npos) << "its one placeholder is the content type";
  EXPECT_NE(detect.back(), '\n');
  EXPECT_NE(edit.back(), '\n');
}

TEST_F(Presets, StoredKindOtherThanEditReadsAsDetect) {
  // Reading a row is more forgiving than parse_kind: an unknown kind becomes Detect instead of
  // failing, and 7 reads as true for is_builtin.
  exec("INSERT INTO prompt_preset (id, kind, name, prompt_text, is_builtin) VALUES ('p', 'weird', 'n', 't', 7)");
  auto conn = db().lock();
  auto row = conn.query_one("SELECT id, kind, name, prompt_text, is_builtin, created_at, updated_at FROM prompt_preset",
                            store::prompt::from_row);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->kind, PromptKind::Detect);
  EXPECT_TRUE(row->is_builtin);
}

// ---------------------------------------------------------------- style presets

store::style_preset::SaveStylePreset style_input(std::string name, std::string kind, const char* style) {
  // parse() throws on malformed text, so a broken style cannot be made with this helper and has to
  // be inserted by SQL.
  return {std::move(name), std::move(kind), nlohmann::json::parse(style)};
}

TEST_F(Presets, SavingAStyleUnderTheSameNameInOtherCaseReplacesIt) {
  auto first = store::style_preset::save(db(), style_input("  Bold Title ", "text", R"({"size":3})"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->name, "Bold Title");
  // Backdated so that the second save shows that it keeps created_at and renews updated_at.
  exec("UPDATE style_preset SET updated_at = '2020-01-01 00:00:00', created_at = '2020-01-01 00:00:00'");
  auto second = store::style_preset::save(db(), style_input("bold title", "text", R"({"size":4})"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->created_at, "2020-01-01 00:00:00");
  EXPECT_NE(second->updated_at, "2020-01-01 00:00:00");
  EXPECT_EQ(second->name, "bold title");
  EXPECT_EQ(second->style["size"], 4);
  // Same name, other kind: a second row. Accented letters do not fold.
  ASSERT_TRUE(store::style_preset::save(db(), style_input("Bold Title", "caption", "{}")).has_value());
  ASSERT_TRUE(store::style_preset::save(db(), style_input("\u00c9t\u00e9", "text", "{}")).has_value());
  ASSERT_TRUE(store::style_preset::save(db(), style_input("\u00e9t\u00e9", "text", "{}")).has_value());
  // Four rows: the replaced "bold title", the caption style of the same name and the two accented
  // ones. Three of them are of kind "text".
  EXPECT_EQ(count("SELECT COUNT(*) FROM style_preset"), 4);
  EXPECT_EQ(store::style_preset::list(db(), "text")->size(), 3u);
  // The kind is matched exactly, although names are matched without regard to case.
  EXPECT_EQ(store::style_preset::list(db(), "Text")->size(), 0u);
}

TEST_F(Presets, StyleKeysComeBackSortedAtEveryDepth) {
  // The keys are given out of order at the top, in a nested object and in an object inside an
  // array, so that each depth is tested. The sorting applies to the style: the preset's own JSON
  // still starts with "id".
  auto saved = store::style_preset::save(
      db(), style_input("s", "caption", R"({"size":1,"font":{"weight":7,"family":"A"},"base":[{"z":1,"a":2}]})"));
  ASSERT_TRUE(saved.has_value());
  auto listed = store::style_preset::list(db(), "caption");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  std::string json = store::style_preset::to_json(listed->front()).dump();
  EXPECT_NE(json.find(R"("style":{"base":[{"a":2,"z":1}],"font":{"family":"A","weight":7},"size":1})"),
            std::string::npos)
      << json;
  EXPECT_TRUE(json.starts_with(R"({"id":")")) << json;
}

TEST_F(Presets, BlankStyleNameOrKindIsRefusedBeforeTheDatabase) {
  // The last case leaves both blank and expects the name's error, which fixes the order of the two
  // checks.
  struct Case {
    const char* name;
    const char* kind;
    const char* key;
  } cases[] = {
      {"  ", "text", "error.style.nameRequired"},
      {"ok", " \t", "error.style.kindRequired"},
      {"", "", "error.style.nameRequired"},
  };
  for (const auto& c : cases) {
    auto saved = store::style_preset::save(db(), style_input(c.name, c.kind, "{}"));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind, error::ErrorKind::InvalidInput);
    EXPECT_EQ(saved.error().msg.key, c.key);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM style_preset"), 0);
}

TEST_F(Presets, UnreadableStoredStyleFailsTheListAndDeleteReportsMissingIds) {
  exec("INSERT INTO style_preset (id, name, kind, style) VALUES ('s1', 'n', 'text', '{broken')");
  auto listed = store::style_preset::list(db(), "text");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind, error::ErrorKind::Json);
  // Removal goes by id and does not need a readable style, so a broken row that blocks the list
  // can still be deleted.
  EXPECT_TRUE(store::style_preset::remove(db(), "s1").has_value());
  auto again = store::style_preset::remove(db(), "s1");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text, "Style preset not found: s1");
}

// ---------------------------------------------------------------- censor words

TEST_F(Presets, RememberingCountsWordsWithoutRegardToCase) {
  // Both spellings trim and fold to one word and the two blank entries are skipped, which leaves
  // one row with 2 uses. The spelling seen last is the one listed.
  ASSERT_TRUE(store::censor_word::remember(db(), {"DARN", "  darn ", "", "   "}).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM censor_word"), 1);
  EXPECT_EQ(count("SELECT uses FROM censor_word WHERE word = 'darn'"), 2);
  auto words = store::censor_word::list_most_used(db());
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ(*words, std::vector<std::string>{"darn"});
  // Remembering no words at all is a success, so callers need not check for an empty list first.
  EXPECT_TRUE(store::censor_word::remember(db(), {}).has_value());
}

TEST_F(Presets, SuggestionsAreMostUsedThenMostRecentAndCappedAtAHundred) {
  std::vector<std::string> words;
  // One word more than the list returns, so the cap has something to cut.
  for (int i = 0; i < 101; ++i) words.push_back(fmt::format("w{:03}", i));
  ASSERT_TRUE(store::censor_word::remember(db(), words).has_value());
  exec("UPDATE censor_word SET updated_at = '2020-01-01 00:00:00'");
  exec("UPDATE censor_word SET updated_at = '2021-01-01 00:00:00' WHERE word = 'w050'");
  // w100 now has 3 uses against 1 for the others and comes first, shown in its latest spelling
  // "W100". w050 leads the rest because, at equal use, its 2021 time is newer than their 2020 one.
  ASSERT_TRUE(store::censor_word::remember(db(), {"w100", "W100"}).has_value());
  auto listed = store::censor_word::list_most_used(db());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 100u);
  EXPECT_EQ((*listed)[0], "W100");
  EXPECT_EQ((*listed)[1], "w050");
}

TEST_F(Presets, ForgettingIgnoresCaseAndUnknownWords) {
  ASSERT_TRUE(store::censor_word::remember(db(), {"heck"}).has_value());
  EXPECT_TRUE(store::censor_word::forget(db(), " HECK ").has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM censor_word"), 0);
  // Forgetting a word that was not stored succeeds, unlike removing a preset with an unknown id.
  EXPECT_TRUE(store::censor_word::forget(db(), "never").has_value());
}

}  // namespace
