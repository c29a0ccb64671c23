/*
 * Pins the JSON text form of transcript edits from both sides: what to_json writes and what
 * from_text accepts or refuses. The first test writes a filled value and reads it back, and the
 * others feed hand-written text to the reader. Refusals come back as an error string beside the
 * value, so the exact wording can be compared.
 */
#include "domain/transcript_edit.hpp"

#include <gtest/gtest.h>

namespace {

using domain::transcript_edit::TranscriptEdits;
namespace edit = domain::transcript_edit;

TEST(TranscriptEdits, WritesKeysAsNumbersInAscendingOrder) {
  TranscriptEdits edits;
  edits.speaker_names[2] = "Ana";
  edits.segment_speakers[0] = 1;
  edits.word_edits[12] = "fixed";
  edits.word_edits[9] = "nine";
  // Keys go in as 12, 9, 10 and must come out as 9, 10, 12. Sorting them as text would put "10"
  // and "12" before "9".
  edits.word_edits[10] = "ten";
  EXPECT_EQ(edit::to_json(edits).value(),
            R"({"speaker_names":{"2":"Ana"},"segment_speakers":{"0":1},"word_edits":{"9":"nine","10":"ten","12":"fixed"}})");
  EXPECT_EQ(edit::to_json(TranscriptEdits{}).value(), R"({"speaker_names":{},"segment_speakers":{},"word_edits":{}})");
  EXPECT_EQ(edit::from_text(edit::to_json(edits).value()).value(), edits);
}

TEST(TranscriptEdits, ReadsObjectAndArrayForms) {
  // In the array form the position picks the member: the first element fills speaker_names, and
  // elements left out at the end stay empty.
  auto names_only = edit::from_text(R"([{"1":"Bo"}])");
  ASSERT_TRUE(names_only.has_value());
  EXPECT_EQ(names_only->speaker_names.at(1), "Bo");
  EXPECT_TRUE(names_only->word_edits.empty());
  for (const char* empty : {"[]", "{}", R"({"other":5})"}) {
    auto read = edit::from_text(empty);
    ASSERT_TRUE(read.has_value()) << empty;
    EXPECT_EQ(*read, TranscriptEdits{});
  }
}

TEST(TranscriptEdits, RejectsBadShapesKeysAndRepeatedMembers) {
  struct Case {
    const char* text;
    const char* error;  // empty: any error
  } cases[] = {
      {R"({"speaker_names":{},"speaker_names":{}})", "duplicate field `speaker_names`"},
      {R"({"speaker_names":null})", "invalid type: null, expected a map"},
      {R"({"speaker_names":{"+1":"a"}})", "invalid value: expected key to be a number in quotes"},
      {R"({"speaker_names":{" 1":"a"}})", "invalid value: expected key to be a number in quotes"},
      {R"({"speaker_names":{"01":"a"}})", ""},
      {R"({"speaker_names":{"-1":"a"}})", ""},
      {R"({"speaker_names":{"4294967296":"a"}})", ""},
      {R"({"segment_speakers":{"0":"x"}})", ""},
      {R"({"word_edits":{"0":1}})", ""},
      {R"([{},{},{},{}])", "invalid length 4, expected fewer elements in array"},
      {R"("text")", "invalid type: string \"text\", expected struct TranscriptEdits"},
      {R"({} x)", ""},
  };
  // The key 4294967296 is one more than an unsigned 32-bit number can hold, so it must be refused
  // and not wrap to 0.
  for (const auto& c : cases) {
    auto read = edit::from_text(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    if (*c.error) {
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
  }
  // A nested map may repeat a name of a top-level member without harm.
  EXPECT_TRUE(edit::from_text(R"({"word_edits":{"1":"speaker_names"}})").has_value());
}

}  // namespace
