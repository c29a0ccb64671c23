/*
 * Checks the translation layer from locale codes to finished text. A message is a key with named
 * parameters; translating it looks the key up in a language's catalogue, picks a plural form when
 * there is a numeric count, and fills in the placeholders. Other tests cover the operating
 * system's language settings, the JSON form of messages and loading a catalogue from several
 * threads. The current locale and the environment belong to the whole process, so tests that
 * change them set the locale back to English and leave the variables unset.
 */
#include "i18n/i18n.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

namespace {

using i18n::Locale;

TEST(Locale, CodesRoundTripInFixedOrder) {
  // The loop runs over kLocales and indexes this list, so a new locale needs its code here at the
  // same position.
  const char* codes[] = {"en", "de", "fr", "it", "es", "pl", "nl", "ro"};
  for (std::size_t i = 0; i < i18n::kLocales.size(); ++i) {
    EXPECT_EQ(i18n::code(i18n::kLocales[i]), codes[i]);
    EXPECT_EQ(i18n::locale_from_code(codes[i]), i18n::kLocales[i]);
    // The enum value equals the position in kLocales, so reordering either one alone fails here.
    EXPECT_EQ(static_cast<int>(i18n::kLocales[i]), static_cast<int>(i));
  }
  // Codes must match exactly, while the tags below ignore case.
  EXPECT_EQ(i18n::locale_from_code("EN"), std::nullopt);
}

TEST(Locale, ParsesOperatingSystemTags) {
  struct Case {
    const char* tag;
    std::optional<Locale> expected;
  };
  // The language is the part before the first "-", "_", "." or "@", with outer blanks removed. It
  // must then be one of the known codes as a whole: "deu" is not shortened to "de", and "-de" has
  // nothing before its separator.
  const Case cases[] = {
      {"de-DE", Locale::De},     {"DE_de.UTF-8", Locale::De}, {"fr@euro", Locale::Fr},   {"  nl-BE \t", Locale::Nl},
      {"ro", Locale::Ro},        {"pl_PL", Locale::Pl},       {"es.UTF-8", Locale::Es},  {"It", Locale::It},
      {"pt-BR", std::nullopt},   {"deu", std::nullopt},       {"", std::nullopt},        {"   ", std::nullopt},
      {"-de", std::nullopt},     {"C", std::nullopt},         {"POSIX", std::nullopt},   {"_en", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(i18n::parse_locale_tag(c.tag), c.expected) << c.tag;
    EXPECT_EQ(i18n::locale_from_tag(c.tag), c.expected) << c.tag;
  }
}

TEST(Locale, SystemLanguageReadsTheFirstSetVariable) {
  // Removes the settings of the machine running the test, which would otherwise decide the
  // results.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(name);
  EXPECT_EQ(i18n::system_language(), std::nullopt);

  // The variables are set from the weakest to the strongest, so each new one has to take over from
  // those already set.
  setenv("LANG", "ro_RO.UTF-8", 1);
  EXPECT_EQ(i18n::system_language(), Locale::Ro);
  setenv("LC_MESSAGES", "it_IT.UTF-8", 1);
  EXPECT_EQ(i18n::system_language(), Locale::It);
  setenv("LC_ALL", "C.UTF-8", 1);
  EXPECT_EQ(i18n::system_language(), std::nullopt) << "the first set variable decides, even when unknown";
  // LANGUAGE may hold a list; its first entry counts.
  setenv("LANGUAGE", "fr:de", 1);
  EXPECT_EQ(i18n::system_language(), Locale::Fr);
  setenv("LANGUAGE", "", 1);
  EXPECT_EQ(i18n::system_language(), std::nullopt) << "an empty LANGUAGE is skipped, LC_ALL=C decides";

  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(name);
}

TEST(Locale, CurrentLocaleIsSharedAcrossThreads) {
  // Holds only if earlier tests in the same process have put English back.
  EXPECT_EQ(i18n::current_locale(), Locale::En);
  i18n::set_current_locale(Locale::De);
  Locale seen = Locale::En;
  std::thread reader([&] { seen = i18n::current_locale(); });
  // Joining first makes it safe to read what the thread wrote. A locale kept per thread would have
  // given English here.
  reader.join();
  EXPECT_EQ(seen, Locale::De);
  i18n::set_current_locale(Locale::En);
}

TEST(Plural, CategoriesPerLanguage) {
  struct Case {
    Locale locale;
    std::int64_t count;
    const char* category;
  };
  // The sign is ignored, so -1 counts as 1. Polish takes "few" for a last digit of 2 to 4 unless
  // the last two digits are 12 to 14: 22 and 104 are "few", 12 and 112 "many". Romanian takes
  // "few" for 0 and for last two digits from 2 to 19: 119 is "few", but 101 ends in 01 and is
  // "other". French, Italian and Spanish use "many" for whole millions, and French alone counts 0
  // as "one".
  const Case cases[] = {
      {Locale::En, 1, "one"},        {Locale::En, 0, "other"},      {Locale::En, 2, "other"},
      {Locale::En, -1, "one"},       {Locale::De, 1, "one"},        {Locale::De, 0, "other"},
      {Locale::Nl, 1, "one"},        {Locale::Nl, 11, "other"},     {Locale::Fr, 0, "one"},
      {Locale::Fr, 1, "one"},        {Locale::Fr, 2, "other"},      {Locale::Fr, 1'000'000, "many"},
      {Locale::Fr, 2'000'000, "many"}, {Locale::Fr, 1'000'001, "other"}, {Locale::It, 0, "other"},
      {Locale::It, 1, "one"},        {Locale::It, 3'000'000, "many"}, {Locale::Es, 0, "other"},
      {Locale::Es, 1, "one"},        {Locale::Es, -1'000'000, "many"}, {Locale::Pl, 1, "one"},
      {Locale::Pl, 2, "few"},        {Locale::Pl, 4, "few"},        {Locale::Pl, 5, "many"},
      {Locale::Pl, 12, "many"},      {Locale::Pl, 14, "many"},      {Locale::Pl, 22, "few"},
      {Locale::Pl, 21, "many"},      {Locale::Pl, 0, "many"},       {Locale::Pl, 112, "many"},
      {Locale::Pl, 104, "few"},      {Locale::Ro, 1, "one"},        {Locale::Ro, 0, "few"},
      {Locale::Ro, 2, "few"},        {Locale::Ro, 19, "few"},       {Locale::Ro, 20, "other"},
      {Locale::Ro, 101, "other"},    {Locale::Ro, 102, "few"},      {Locale::Ro, 119, "few"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(i18n::plural_category(c.locale, c.count), c.category)
        << i18n::code(c.locale) << " " << c.count;
  }
}

TEST(Plural, MostNegativeCountDoesNotOverflow) {
  // This value has no positive counterpart in 64 signed bits, so plain negation would overflow;
  // the magnitude has to be taken in an unsigned type.
  const auto min = std::numeric_limits<std::int64_t>::min();  // |min| = 2^63 = 9223372036854775808
  EXPECT_EQ(i18n::plural_category(Locale::En, min), "other");
  EXPECT_EQ(i18n::plural_category(Locale::Pl, min), "many");   // ends in 08
  EXPECT_EQ(i18n::plural_category(Locale::Ro, min), "few");    // 08 is within 2..19
  EXPECT_EQ(i18n::plural_category(Locale::Fr, min), "other");  // not a multiple of a million
  auto text = i18n::translate(i18n::with(i18n::msg("notify.clips.made.body"), "count", min), Locale::En);
  // The sign is ignored only when choosing the form, not when printing, and {name} stays because
  // no such parameter was given.
  EXPECT_EQ(text, "Brolvek made -9223372036854775808 clips from {name}.");
}

TEST(Plural, LookupPicksTheFormOfEachLanguage) {
  struct Case {
    Locale locale;
    std::int64_t count;
    const char* form;
  };
  // Every catalogue must carry the forms its plural rules select.
  const Case cases[] = {
      {Locale::En, 1, "_one"},  {Locale::En, 0, "_other"}, {Locale::En, 2, "_other"}, {Locale::Fr, 0, "_one"},
      {Locale::Pl, 2, "_few"},  {Locale::Pl, 5, "_many"},  {Locale::Pl, 12, "_many"}, {Locale::Pl, 0, "_many"},
      {Locale::Ro, 0, "_few"},  {Locale::Ro, 19, "_few"},  {Locale::Ro, 20, "_other"}, {Locale::Ro, 101, "_other"},
      {Locale::De, 1, "_one"},  {Locale::Nl, 3, "_other"}, {Locale::It, 1, "_one"},   {Locale::Es, 7, "_other"},
      {Locale::En, -1, "_one"},
  };
  for (const auto& c : cases) {
    const auto& entries = i18n::catalogue(c.locale);
    auto expected = entries.find(std::string("notify.clips.made.body") + c.form);
    // Stops before the iterator is read below if the form is missing. Taking the expected text
    // from the catalogue lets translations change without touching this test.
    ASSERT_NE(expected, entries.end()) << i18n::code(c.locale) << c.form;
    EXPECT_EQ(i18n::plural_lookup(c.locale, "notify.clips.made.body", c.count), expected->second)
        << i18n::code(c.locale) << " " << c.count;
  }
}

TEST(Plural, TextCountSelectsNoForm) {
  // "2" is passed as text, not as a number, so no plural form is chosen. The catalogue has no
  // entry for the bare key, and the key itself comes back.
  auto msg = i18n::with(i18n::msg("notify.clips.made.body"), "count", "2");
  EXPECT_EQ(i18n::translate(msg, Locale::En), "notify.clips.made.body") << "only plural forms exist";
  EXPECT_EQ(i18n::plural_lookup(Locale::En, "notify.clips.made.body", std::nullopt), std::nullopt);
  // A count on a key without plural forms falls back to the key itself.
  EXPECT_EQ(i18n::plural_lookup(Locale::En, "notify.yourVideo", 3), "your video");
}

TEST(Interpolation, PlaceholderTable) {
  const std::map<std::string, i18n::Arg> params = {
      {"x", std::string("X")}, {"n", std::int64_t{-42}}, {"big", std::int64_t{1234567}},
      {"nested", std::string("{x}")}, {"a_1", std::string("A")}};
  struct Case {
    const char* text;
    const char* expected;
  };
  // A name consists of letters, digits and underscores; a brace that opens no known name is
  // copied, and the search goes on right behind it. So "{{x}}" gives a literal brace, X and
  // another literal brace, and "{ {x}" still fills in x. Inserted values are not scanned again:
  // "{nested}" ends as "{x}".
  const Case cases[] = {
      {"plain", "plain"},
      {"{x}", "X"},
      {"a {x} b {n} c {big}", "a X b -42 c 1234567"},
      {"{missing} stays", "{missing} stays"},
      {"{} empty", "{} empty"},
      {"{with blank}", "{with blank}"},
      {"{{x}}", "{X}"},
      {"open { only", "open { only"},
      {"tail {x", "tail {x"},
      {"{nested}", "{x}"},
      {"{a_1}{x}", "AX"},
      {"{ {x}", "{ X"},
      {"\xE2\x80\x9C{x}\xE2\x80\x9D", "\xE2\x80\x9CX\xE2\x80\x9D"},
      {"{x-y}", "{x-y}"},
      {"}{x}{", "}X{"},
  };
  for (const auto& c : cases) EXPECT_EQ(i18n::interpolate(c.text, params), c.expected) << c.text;
}

TEST(Translate, FallsBackToEnglishThenToTheKey) {
  // A key only English has.
  EXPECT_EQ(i18n::translate(i18n::msg("error.internal"), Locale::En), "Something went wrong inside Brolvek. Try again.");
  EXPECT_EQ(i18n::translate(i18n::msg("no.such.key {name}"), Locale::De), "no.such.key {name}")
      << "a key found nowhere is returned without interpolation";
  auto msg = i18n::with(i18n::msg("error.notFound.file"), "file", "a b.mp4");
  EXPECT_EQ(i18n::translate(msg, Locale::En),
            "Brolvek couldn't find \xE2\x80\x9C" "a b.mp4\xE2\x80\x9D. It may have been moved, renamed or deleted.");
  auto status = i18n::with_num(i18n::msg("error.openai.http"), "status", std::uint16_t{503});
  EXPECT_EQ(i18n::translate(status, Locale::En), "OpenAI returned an error (HTTP 503).");
}

TEST(Translate, UsesTheCurrentLocale) {
  i18n::set_current_locale(Locale::De);
  // One message object gives both texts, because the locale is read when translating, not when the
  // message is built.
  auto msg = i18n::msg("error.internal");
  EXPECT_EQ(i18n::translate(msg), i18n::translate(msg, Locale::De));
  i18n::set_current_locale(Locale::En);
  EXPECT_EQ(i18n::translate(msg), i18n::translate(msg, Locale::En));
}

TEST(MsgJson, WritesCompactlyWithParamsInNameOrder) {
  // The parameters are added in reverse order to show that the output sorts them by name. Numbers
  // stay numbers, and a message without parameters has no "params" field.
  auto msg = i18n::with(i18n::with(i18n::msg("error.x"), "zeta", "z\"q"), "alpha", std::int64_t{-3});
  EXPECT_EQ(i18n::to_json(msg), R"({"key":"error.x","params":{"alpha":-3,"zeta":"z\"q"}})");
  EXPECT_EQ(i18n::to_json(i18n::msg("error.y")), R"({"key":"error.y"})");
}

TEST(MsgJson, ReadsAndRejects) {
  // Unknown fields are ignored when reading and are gone when the message is written again.
  auto plain = i18n::msg_from_json(R"({"key":"a.b","extra":1})");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->params.empty());
  EXPECT_EQ(i18n::to_json(*plain), R"({"key":"a.b"})");

  // The fields may come in any order, and both ends of the signed 64-bit range must arrive exact.
  auto full = i18n::msg_from_json(R"({"params":{"n":9223372036854775807,"m":-9223372036854775808,"s":"x"},"key":"k"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->params.at("n"), i18n::Arg{std::numeric_limits<std::int64_t>::max()});
  EXPECT_EQ(full->params.at("m"), i18n::Arg{std::numeric_limits<std::int64_t>::min()});

  struct Bad {
    const char* text;
    const char* error;
  };
  // A parameter is a text or a whole number written as one: 1e3 is refused although its value is
  // whole, and 9223372036854775808, one above the maximum, is refused rather than wrapped or
  // rounded. Repeated names are errors at both levels, so neither value silently wins.
  const Bad bad[] = {
      {R"({"params":{}})", "missing field `key`"},
      {R"({"key":"a","key":"b"})", "duplicate field `key`"},
      {R"({"key":"a","params":{"x":1,"x":2}})", "duplicate field `x`"},
      {R"({"key":"a","params":{"x":1.5}})", "data did not match any variant of untagged enum Arg"},
      {R"({"key":"a","params":{"x":1e3}})", "data did not match any variant of untagged enum Arg"},
      {R"({"key":"a","params":{"x":true}})", "data did not match any variant of untagged enum Arg"},
      {R"({"key":"a","params":{"x":null}})", "data did not match any variant of untagged enum Arg"},
      {R"({"key":"a","params":{"x":[1]}})", "data did not match any variant of untagged enum Arg"},
      {R"({"key":"a","params":{"x":9223372036854775808}})", "data did not match any variant of untagged enum Arg"},
  };
  for (const auto& b : bad) {
    auto result = i18n::msg_from_json(b.text);
    ASSERT_FALSE(result) << b.text;
    EXPECT_EQ(result.error(), b.error) << b.text;
  }
  EXPECT_FALSE(i18n::msg_from_json(R"({"key":"a"} x)")) << "trailing characters";
}

TEST(Catalogue, ConcurrentFirstUseLoadsOnce) {
  std::vector<std::thread> threads;
  std::vector<std::size_t> sizes(8);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Each thread writes only its own element of a vector that is already full size, so no lock is
    // needed. The index is copied because the loop goes on changing it.
    threads.emplace_back([&, i] { sizes[i] = i18n::catalogue(Locale::Nl).size(); });
  }
  for (auto& t : threads) t.join();
  for (auto size : sizes) EXPECT_EQ(size, i18n::catalogue(Locale::Nl).size());
  // Equal sizes alone would also hold for empty catalogues, so this sets a lower bound.
  EXPECT_GT(i18n::catalogue(Locale::En).size(), 160u);
}

}  // namespace
