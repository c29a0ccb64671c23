/*
 * Pins the texts made from an error and the record kept of it. The display tests fix the technical
 * wording of the AppError variants, and the JSON tests fix the form in which user messages travel.
 * The Reported tests turn errors into payloads and then read the recent-errors log, because making
 * a payload also adds an entry there. That log and the current language are shared by the whole
 * process, so the fixture resets them around each test.
 */
#include "error/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include <sqlite3.h>

#include "error/recent.hpp"

namespace {

using error::AppError;

// A database error with an empty text borrows one: the no-rows flag gives a fixed sentence, and
// code 11 gives SQLite's own text for that code. Busy has no prefix because its message is already
// a full sentence. An I/O error with code 0 drops the "(os error N)" ending, and the 30 passed to
// the rate-limit case does not appear.
TEST(Display, EveryVariant) {
  using error::LlmFailure;
  using error::LlmFailureKind;
  struct Case {
    AppError error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {error::db({SQLITE_BUSY, 0, false, "database is locked"}), "database error: database is locked"},
      {error::db({0, 0, true, ""}), "database error: Query returned no rows"},
      {error::db({11, 0, false, ""}), "database error: database disk image is malformed"},
      {error::migration("0003 add clips"), "migration failed: 0003 add clips"},
      {error::not_found("Clip not found: 42"), "not found: Clip not found: 42"},
      {error::invalid_input(i18n::msg("error.export.noSegments")),
       "invalid input: The draft has no segments to export."},
      {error::busy(i18n::msg("error.busy.somethingRunning")),
       "Something is still processing \xE2\x80\x94 wait for it to finish or cancel it first."},
      {error::io({2, "No such file or directory"}), "IO error: No such file or directory (os error 2)"},
      {error::io({0, "stream closed"}), "IO error: stream closed"},
      {error::json("expected value at line 1 column 1"), "JSON error: expected value at line 1 column 1"},
      {error::ffprobe("x"), "ffprobe error: x"},
      {error::yt_dlp("x"), "yt-dlp error: x"},
      {error::ffmpeg("x"), "ffmpeg error: x"},
      {error::no_video_stream(), "the file has no video stream"},
      {error::no_audio_stream(), "the file has no audio stream"},
      {error::transcribe("x"), "transcription error: x"},
      {error::peaks("x"), "audio peaks error: x"},
      {error::shots("x"), "shot detection error: x"},
      {error::faces("x"), "face detection error: x"},
      {error::active_speaker("x"), "active-speaker error: x"},
      {error::diarize("x"), "diarization error: x"},
      {error::detect("x"), "clip detection error: x"},
      {error::edit("x"), "clip editing error: x"},
      {error::score("x"), "clip scoring error: x"},
      {error::render("x"), "clip render error: x"},
      {error::llama("x"), "llama-server error: x"},
      {error::openai(LlmFailure{LlmFailureKind::RateLimited, 0, ""}, "slow down", 30), "OpenAI RateLimited: slow down"},
      {error::openai(LlmFailure{LlmFailureKind::Http, 502, ""}, "bad gateway"), "OpenAI Http(502): bad gateway"},
      {error::openai(LlmFailure{LlmFailureKind::MissingKey, 0, "gpt-4o"}, "no key"),
       "OpenAI MissingKey { model: \"gpt-4o\" }: no key"},
      {error::api({error::ServiceError::Kind::Unreachable, "", "timeout", "", std::nullopt}), "Brolvek API error: couldn't reach the server: timeout"},
      {error::asset_download("x"), "asset download error: x"},
      {error::asset_integrity("x"), "asset integrity check failed: x"},
      {error::update(error::UpdateStep::Signature, "bad sig"), "update Signature failed: bad sig"},
      {error::update(error::UpdateStep::Download, "x"), "update Download failed: x"},
      {error::internal("x"), "internal error: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(error::display(c.error), c.expected);
}

TEST(Display, IoFromErrnoUsesTheSystemText) {
  // The number in brackets matters beyond the log, since the classifier can read "os error 28"
  // back out of this text.
  EXPECT_EQ(error::display(error::io_errno(ENOSPC)), "IO error: No space left on device (os error 28)");
  EXPECT_EQ(error::display(error::io_errno(EACCES)), "IO error: Permission denied (os error 13)");
  EXPECT_EQ(error::io_errno(ENOENT).io.os_code, ENOENT);
}

TEST(UserMessage, JsonForms) {
  error::UserMessage message{i18n::with(i18n::msg("error.openai.http"), "status", 429), true};
  // Comparing the whole string also fixes the order of the members and keeps the status a bare
  // number, not a quoted one.
  EXPECT_EQ(error::to_json(message), R"({"msg":{"key":"error.openai.http","params":{"status":429}},"support":true})");
  auto back = error::user_message_from_json(error::to_json(message));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, message);
  EXPECT_EQ(error::user_message_from_json(R"({"msg":{"key":"a"}})").error(), "missing field `support`");
  EXPECT_EQ(error::user_message_from_json(R"({"support":true})").error(), "missing field `msg`");
  EXPECT_EQ(error::to_json(error::ErrorPayload{"Done \"now\"", false}), R"({"message":"Done \"now\"","support":false})");
}

class Reported : public ::testing::Test {
 protected:
  // Entries and language left by an earlier test would break the size checks and the English texts
  // below.
  void SetUp() override {
    error::recent::clear();
    i18n::set_current_locale(i18n::Locale::En);
  }
  void TearDown() override { i18n::set_current_locale(i18n::Locale::En); }
};

TEST_F(Reported, FailedCommandPayloadLacksTheHintWhileTheLogKeepsIt) {
  auto failure = error::json("expected `,` at line 1 column 9");
  auto payload = error::to_ipc_error(failure);
  // The sentence about contacting support is left out here, and the support flag stands in for it.
  // The log entry below keeps the full text, since it has no flag beside it in these checks.
  EXPECT_EQ(i18n::dump_compact(payload),
            R"({"message":"Brolvek couldn't read some of its own data. Try again.","support":true})");
  auto log = error::recent::snapshot();
  // ASSERT guards the access to log[0] below, which would be invalid on an empty log.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].shown, "Brolvek couldn't read some of its own data. Try again. If this keeps happening, contact support.");
  EXPECT_EQ(log[0].detail, "JSON error: expected `,` at line 1 column 9");
  EXPECT_FALSE(log[0].at.empty());
  // The time is stored as text made of digits alone, with no sign, point or separator.
  EXPECT_EQ(log[0].at.find_first_not_of("0123456789"), std::string::npos);
}

TEST_F(Reported, PayloadFollowsTheCurrentLanguageAndTheLogKeepsBothLanguages) {
  i18n::set_current_locale(i18n::Locale::De);
  auto payload = error::error_payload(error::busy(i18n::msg("error.busy.anotherJob")));
  // The German text is looked up and not written out, so a new translation does not break the
  // test.
  const auto german = i18n::translate(i18n::msg("error.busy.anotherJob"), i18n::Locale::De);
  EXPECT_EQ(payload.message, german);
  EXPECT_FALSE(payload.support);
  auto log = error::recent::snapshot();
  ASSERT_EQ(log.size(), 1u);
  // The shown field stays English even though the current language is German, while the message
  // field holds what the user saw.
  EXPECT_EQ(log[0].shown, "Another job is already processing \xE2\x80\x94 wait for it to finish or cancel it first.");
  // What the user read, for the interface's list of recent errors.
  EXPECT_NE(german, log[0].shown);
  EXPECT_EQ(log[0].message, german);
}

// user_message gives back the classification itself and not a payload, yet it adds to the log too.
// Its detail is the display text, prefix included.
TEST_F(Reported, UserMessageReturnsTheClassification) {
  auto message = error::user_message(error::not_found("Clip not found: 42"));
  EXPECT_EQ(message, (error::UserMessage{i18n::msg("error.notFound.clip"), false}));
  EXPECT_EQ(error::recent::snapshot().at(0).detail, "not found: Clip not found: 42");
}

}  // namespace
