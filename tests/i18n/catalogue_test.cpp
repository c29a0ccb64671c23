#include "i18n/i18n.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using i18n::Locale;

// The "{name}" placeholders of a text, as interpolation would see them.
std::multiset<std::string> placeholders(const std::string& text) {
  std::multiset<std::string> names;
  for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    auto close = text.find('}', open + 1);
    if (close == std::string::npos) break;
    auto name = text.substr(open + 1, close - open - 1);
    bool valid = !name.empty();
    for (char c : name) valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (valid) names.insert(name);
  }
  return names;
}

// Plural forms a language needs beyond the English key set.
std::set<std::string> extra_keys(Locale locale) {
  if (locale == Locale::Pl) return {"notify.clips.made.body_few", "notify.clips.made.body_many"};
  if (locale == Locale::Ro) return {"notify.clips.made.body_few"};
  return {};
}

// The English text a key translates; a plural form compares with the "_other" form.
std::string english_counterpart(const std::string& key) {
  const auto& english = i18n::catalogue(Locale::En);
  if (auto it = english.find(key); it != english.end()) return it->second;
  auto base = key.substr(0, key.rfind('_'));
  return english.at(base + "_other");
}

TEST(Catalogues, EveryDocumentIsAFlatObjectOfTextsWithoutRepeatedKeys) {
  for (auto locale : i18n::kLocales) {
    auto doc = i18n::parse_json_checked(i18n::catalogue_source(locale));
    ASSERT_TRUE(doc) << i18n::code(locale) << ": " << doc.error();
    ASSERT_TRUE(doc->is_object()) << i18n::code(locale);
    for (auto& [key, value] : doc->items()) EXPECT_TRUE(value.is_string()) << i18n::code(locale) << " " << key;
  }
}

TEST(Catalogues, EveryLanguageHasTheEnglishKeysAndItsPluralForms) {
  // The loaded English catalogue is the whole of its document: one that failed to
  // load would be empty, and every language would then match it trivially.
  const auto& english = i18n::catalogue(Locale::En);
  auto document = i18n::parse_json_checked(i18n::catalogue_source(Locale::En));
  ASSERT_TRUE(document) << document.error();
  ASSERT_FALSE(english.empty());
  EXPECT_EQ(english.size(), document->size());
  for (auto locale : i18n::kLocales) {
    const auto& entries = i18n::catalogue(locale);
    std::set<std::string> expected = extra_keys(locale);
    for (const auto& [key, text] : english) expected.insert(key);
    std::set<std::string> actual;
    for (const auto& [key, text] : entries) actual.insert(key);
    EXPECT_EQ(actual, expected) << i18n::code(locale);
  }
}

TEST(Catalogues, PlaceholdersMatchEnglishPerKey) {
  for (auto locale : i18n::kLocales) {
    for (const auto& [key, text] : i18n::catalogue(locale)) {
      EXPECT_FALSE(text.empty()) << i18n::code(locale) << " " << key;
      EXPECT_EQ(placeholders(text), placeholders(english_counterpart(key))) << i18n::code(locale) << " " << key;
    }
  }
}

TEST(Catalogues, OtherLanguagesAreTranslated) {
  const auto& english = i18n::catalogue(Locale::En);
  for (auto locale : i18n::kLocales) {
    if (locale == Locale::En) continue;
    std::size_t same = 0;
    for (const auto& [key, text] : i18n::catalogue(locale)) {
      auto it = english.find(key);
      // Italian exports label an unnamed speaker with the English word.
      if (locale == Locale::It && key == "export.speakerDefault") continue;
      if (it != english.end() && it->second == text) ++same;
    }
    // Only the wrapped texts ("{text}") read the same in every language.
    EXPECT_LE(same, 2u) << i18n::code(locale);
  }
}

TEST(Catalogues, PluralFormsForEveryCountOfEveryLanguage) {
  for (auto locale : i18n::kLocales) {
    const auto& entries = i18n::catalogue(locale);
    for (std::int64_t count : {0, 1, 2, 3, 5, 11, 12, 21, 22, 101, 112, 1'000'000}) {
      auto category = std::string(i18n::plural_category(locale, count));
      auto form = "notify.clips.made.body_" + category;
      // Every category a language produces has its own form, except French, Italian
      // and Spanish "many" (millions), which read as "other".
      bool shared_with_other = category == "many" && (locale == Locale::Fr || locale == Locale::It || locale == Locale::Es);
      if (!shared_with_other) {
        EXPECT_TRUE(entries.contains(form)) << i18n::code(locale) << " " << count;
      }
      auto text = i18n::translate(i18n::with(i18n::with(i18n::msg("notify.clips.made.body"), "count", count), "name", "X"), locale);
      EXPECT_NE(text.find(std::to_string(count)), std::string::npos) << text;
      EXPECT_NE(text.find('X'), std::string::npos) << text;
    }
  }
}

TEST(Catalogues, InterpolationInEveryLanguage) {
  struct Case {
    const char* key;
    const char* name;
    i18n::Arg value;
    const char* shown;
  };
  const Case cases[] = {
      {"error.notFound.file", "file", std::string("clip.mp4"), "clip.mp4"},
      {"error.openai.http", "status", std::int64_t{503}, "503"},
      {"error.openai.missingKey", "model", std::string("gpt-4o"), "gpt-4o"},
      {"error.transcript.nameTooLong", "max", std::int64_t{40}, "40"},
      {"error.library.unsupportedSong", "ext", std::string("xyz"), ".xyz"},
      {"export.speakerDefault", "id", std::int64_t{2}, "2"},
      {"notify.supportEmail", "email", std::string("help@example.com"), "(help@example.com)"},
  };
  for (auto locale : i18n::kLocales) {
    for (const auto& c : cases) {
      i18n::Msg msg{c.key, {{c.name, c.value}}};
      auto text = i18n::translate(msg, locale);
      EXPECT_NE(text.find(c.shown), std::string::npos) << i18n::code(locale) << ": " << text;
      EXPECT_EQ(text.find('{'), std::string::npos) << i18n::code(locale) << ": " << text;
    }
  }
}

}  // namespace
