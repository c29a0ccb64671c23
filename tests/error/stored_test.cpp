/*
 * Checks the two forms in which an error is stored: a structured message with a support flag, or
 * plain legacy text. Database text goes through parse_stored and to_db_text, values inside JSON
 * documents through stored_from_value and to_value, and localize, english_text and
 * serialize_stored_localized turn either form into something to show. Both forms must survive a
 * round trip.
 */
#include "error/error.hpp"

#include <gtest/gtest.h>

namespace {

using error::StoredRepr;
using error::UserMessage;

// The second member is the support flag; the two constants cover both of its values.
const UserMessage kDiskFull{i18n::msg("error.common.diskFull"), false};
const UserMessage kCorrupt{i18n::msg("error.db.corrupt"), true};

TEST(StoredRepr, ParseTellsMessagesFromLegacyText) {
  struct Case {
    std::string text;
    StoredRepr expected;
  };
  const std::string no_support = R"({"msg":{"key":"error.db.corrupt"}})";
  // Only a complete message object counts as a message, though white space around it is allowed. A
  // missing flag, trailing text or a repeated key makes the whole input legacy text, kept byte for
  // byte instead of being reported as an error.
  const std::vector<Case> cases = {
      {R"({"msg":{"key":"error.db.corrupt"},"support":true})", {kCorrupt}},
      {"  \n" + std::string(R"({"msg":{"key":"error.common.diskFull"},"support":false})") + " \n", {kDiskFull}},
      {no_support, {no_support}},
      {R"({"msg":{"key":"a"},"support":true} trailing)", {std::string(R"({"msg":{"key":"a"},"support":true} trailing)")}},
      {R"({"msg":{"key":"a","key":"b"},"support":true})", {std::string(R"({"msg":{"key":"a","key":"b"},"support":true})")}},
      {"ffmpeg exited with status 1", {std::string("ffmpeg exited with status 1")}},
      {"", {std::string()}},
      {"[1,2]", {std::string("[1,2]")}},
  };
  for (const auto& c : cases) EXPECT_EQ(error::parse_stored(c.text), c.expected) << c.text;
}

TEST(StoredRepr, DatabaseTextRoundTrips) {
  // The quotes in the parameter check that escaping is undone on the way back.
  UserMessage with_params{i18n::with(i18n::msg("error.notFound.file"), "file", "a \"b\".mp4"), false};
  for (const StoredRepr& stored : {StoredRepr{kCorrupt}, StoredRepr{with_params}, StoredRepr{std::string("old text")}}) {
    EXPECT_EQ(error::parse_stored(error::to_db_text(stored)), stored);
  }
  EXPECT_EQ(error::to_db_text(StoredRepr{kCorrupt}), R"({"msg":{"key":"error.db.corrupt"},"support":true})");
}

TEST(StoredRepr, InvalidTextFallsBackToTheEnglishRendering) {
  // A parameter that is not valid UTF-8 cannot be written as JSON.
  UserMessage broken{i18n::with(i18n::msg("error.server"), "text", "bad \xFF byte."), true};
  EXPECT_EQ(error::to_db_text(StoredRepr{broken}), "bad \xFF byte. If this keeps happening, contact support.");
}

TEST(StoredRepr, LocalizeLegacyText) {
  struct Case {
    const char* stored;
    const char* message;
    bool support;
  };
  // Legacy text is trimmed but not translated, even though German is asked for. A closing support
  // sentence, with or without a simple bracket after it, is cut off and becomes the flag. Other
  // mentions of contacting support, in upper or lower case, set the flag and leave the text whole;
  // so does the sentence with nested brackets.
  const Case cases[] = {
      {"  Render failed. If this keeps happening, contact support.  ", "Render failed.", true},
      {"Render failed.\n\tIf this keeps happening, contact support.", "Render failed.", true},
      {"Render failed. If this keeps happening, contact support (help@brolvek.app).", "Render failed.", true},
      {"Please Contact Support about this", "Please Contact Support about this", true},
      {"  plain failure ", "plain failure", false},
      {"If this keeps happening, contact support (a(b)).", "If this keeps happening, contact support (a(b)).", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto payload = error::localize(StoredRepr{std::string(c.stored)}, i18n::Locale::De);
    EXPECT_EQ(payload.message, c.message) << c.stored;
    EXPECT_EQ(payload.support, c.support) << c.stored;
  }
}

TEST(StoredRepr, LocalizeMessagesPerLanguage) {
  auto german = error::localize(StoredRepr{kCorrupt}, i18n::Locale::De);
  EXPECT_EQ(german.message, i18n::translate(kCorrupt.msg, i18n::Locale::De));
  // Without this, a German lookup that fell back to English would still pass.
  EXPECT_NE(german.message, i18n::translate(kCorrupt.msg, i18n::Locale::En));
  EXPECT_TRUE(german.support);

  // serialize_stored_localized takes no locale and reads the current one, so English must be
  // restored for later tests.
  i18n::set_current_locale(i18n::Locale::Fr);
  EXPECT_EQ(error::serialize_stored_localized(StoredRepr{kDiskFull}).dump(),
            nlohmann::ordered_json({{"message", i18n::translate(kDiskFull.msg, i18n::Locale::Fr)}, {"support", false}}).dump());
  i18n::set_current_locale(i18n::Locale::En);
}

TEST(StoredRepr, EnglishText) {
  EXPECT_EQ(error::english_text(StoredRepr{kCorrupt}),
            "Brolvek's database looks damaged. Restart Brolvek. If this keeps happening, contact support.");
  EXPECT_EQ(error::english_text(StoredRepr{kDiskFull}), "Your disk is full. Free up some space, then try again.");
  // Unlike localize, this keeps the blank at the end.
  EXPECT_EQ(error::english_text(StoredRepr{std::string("as stored ")}), "as stored ");
}

TEST(StoredRepr, InsideJsonDocuments) {
  EXPECT_EQ(error::to_value(StoredRepr{kDiskFull}).dump(), R"({"msg":{"key":"error.common.diskFull"},"support":false})");
  EXPECT_EQ(error::to_value(StoredRepr{std::string("old")}).dump(), R"("old")");
  EXPECT_EQ(error::stored_from_value(nlohmann::json::parse(R"({"msg":{"key":"error.common.diskFull"},"support":false})")),
            StoredRepr{kDiskFull});
  EXPECT_EQ(error::stored_from_value(nlohmann::json("old")), StoredRepr{std::string("old")});
  // Here an unfit value is an error, whereas parse_stored would keep the same text as legacy. The
  // last case lacks only the support flag.
  for (const char* bad : {"1", "null", "[]", R"({"msg":{"key":"a"}})"}) {
    auto result = error::stored_from_value(nlohmann::json::parse(bad));
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error(), "data did not match any variant of untagged enum StoredRepr");
  }
}

}  // namespace
