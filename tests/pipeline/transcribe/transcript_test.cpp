// The transcript file's JSON form and the summary row made from it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipeline/transcribe/model.hpp"
#include "pipeline/transcribe/transcribe.hpp"
#include "store/text.hpp"

namespace {

namespace tr = pipeline::transcribe;

// Pins the exact text of the stored transcript JSON, what its reader accepts and refuses, and the
// figures worked out for a transcript's summary. A transcript is written and read back to the same
// value, then hand-written JSON probes the reader's limits. The summary test builds segments in
// memory and checks totals, joining and the 280-character preview, so it needs no JSON.
TEST(TranscriptJson, WrittenInOrderAndReadStrictly) {
  tr::Transcript t{"english", {{"Hi there.", 0, 1500, {{"Hi", 0, 500, 0.87f}, {"there.", 500, 1500, 1.0f}}},
                               {"", 1500, 1500, {}}}};
  auto file = tr::file_json(t);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, R"({"version":1,"language":"english","segments":[{"text":"Hi there.","start_ms":0,"end_ms":1500,)"
                   R"("words":[{"word":"Hi","start_ms":0,"end_ms":500,"probability":0.87},)"
                   R"({"word":"there.","start_ms":500,"end_ms":1500,"probability":1.0}]},)"
                   R"({"text":"","start_ms":1500,"end_ms":1500,"words":[]}]})");
  EXPECT_EQ(tr::from_json(*file).value(), t);
  EXPECT_EQ(tr::stamp_from_json(*file)->version, 1u);

  // The model that made it and what the user is told ride in front, in the file only.
  tr::Transcript told{"unknown", {}, "whisper-tiny.en", std::string(tr::kNotEnglish)};
  EXPECT_EQ(tr::file_json(told).value(),
            R"({"version":1,"model":"whisper-tiny.en","notice":"not_english","language":"unknown","segments":[]})");
  EXPECT_EQ(tr::to_json(told).value(), R"({"language":"unknown","segments":[]})");

  // A missing version reads as 0, which keeps unversioned text distinct from version 1.
  EXPECT_EQ(tr::stamp_from_json(R"({"language":"x","segments":[]})")->version, 0u);
  EXPECT_EQ(tr::stamp_from_json(R"({"version":2,"language":"x","segments":[],"extra":1})")->version, 2u);
  // A newer version, an unknown key and an end before its start all pass: strictness covers known
  // fields and their types, not the order of times.
  EXPECT_TRUE(tr::from_json(R"({"version":2,"language":"x","segments":[{"text":"","start_ms":1500,"end_ms":1,"words":[],"speaker":3}]})"));

  const std::pair<const char*, const char*> refused[] = {
      {R"({"language":"x","segments":[{"text":"","start_ms":0,"end_ms":1}]})", "missing field `words`"},
      {R"({"language":"x","segments":[{"text":"","start_ms":1500.0,"end_ms":1,"words":[]}]})", "invalid type"},
      {R"({"language":"x","language":"y","segments":[]})", "duplicate field `language`"},
      {R"({"language":"x","segments":[{"text":"","start_ms":0,"end_ms":1,"words":[{"word":"a","start_ms":0,"end_ms":1,"probability":null}]}]})",
       "invalid type"},
  };
  for (const auto& [text, message] : refused) {
    auto r = tr::from_json(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, error::ErrorKind::Json);
    EXPECT_THAT(r.error().text, testing::HasSubstr(message)) << text;
  }
}

TEST(TranscriptSummary, CountsAndPreview) {
  // The word entries are dummies unrelated to the text, so a count shows which of the two it came
  // from.
  auto seg = [](std::string text, std::int64_t end, std::size_t words) {
    tr::Segment s{std::move(text), 0, end, {}};
    for (std::size_t i = 0; i < words; ++i) s.words.push_back({"w", 0, 10, 1.0f});
    return s;
  };
  EXPECT_EQ(tr::transcript_summary(tr::Transcript{"english", {}}).preview, "");
  // Words are 2 + 3 + 0 = 5: the first segment's list of 2 wins over the three words in its text,
  // while the second has no list and is counted by whitespace. The blank segment still counts as a
  // segment but adds nothing to the preview. Duration is the largest end, 900, not the last one,
  // 100.
  auto stats = tr::transcript_summary(tr::Transcript{"english", {seg(" a b c ", 900, 2), seg("one  two\tthree", 400, 0), seg("   ", 100, 0)}});
  EXPECT_EQ(stats.language, "english");
  EXPECT_EQ(stats.duration_ms, 900);
  EXPECT_EQ(stats.segment_count, 3u);
  EXPECT_EQ(stats.word_count, 5u);
  EXPECT_EQ(stats.preview, "a b c one  two\tthree");
  // Chinese and Japanese segments are written together; a Latin one beside them keeps its space.
  EXPECT_EQ(tr::transcript_summary(tr::Transcript{"chinese", {seg("我们今天", 1, 0), seg("做面包。", 1, 0), seg("OK", 1, 0), seg("はい", 1, 0)}}).preview,
            "我们今天做面包。 OK はい");

  const std::string e279(279, 'e');
  EXPECT_EQ(tr::transcript_summary(tr::Transcript{"x", {seg(std::string(280, 'a'), 1, 0)}}).preview, std::string(280, 'a'));
  // 281 characters are one too many, so 279 are kept and the ellipsis makes 280.
  EXPECT_EQ(tr::transcript_summary(tr::Transcript{"x", {seg(e279 + "zz", 1, 0)}}).preview, e279 + "\u2026");
  // 278 + a space + 2 is 281; the first 279 end in that space, which is dropped before the
  // ellipsis.
  EXPECT_EQ(tr::transcript_summary(tr::Transcript{"x", {seg(std::string(278, 'e'), 1, 0), seg("zz", 1, 0)}}).preview,
            std::string(278, 'e') + "\u2026");  // the cut falls just after the joining space
  const std::string accents(150, 'x');
  // The text has 302 characters, and the limit counts characters: the two-byte letters before the
  // cut do not shorten the preview.
  EXPECT_EQ(store::text::length(tr::transcript_summary(tr::Transcript{"x", {seg(accents + "\u00e9\u00e9" + accents, 1, 0)}}).preview), 280u);
}

}  // namespace
