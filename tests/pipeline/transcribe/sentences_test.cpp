// Sentence cuts of recognised segments.
#include <gtest/gtest.h>

#include "pipeline/transcribe/sentences.hpp"

namespace {

namespace sentences = pipeline::transcribe::sentences;
using pipeline::transcribe::Segment;
using pipeline::transcribe::Transcript;
using pipeline::transcribe::WordTimestamp;

// Words at 100 ms each from 1000 ms.
Segment make(std::string text, const std::vector<std::string>& words) {
  // The segment runs from 900 to 9000 ms, wider than its words, so an expected 900 or 9000 shows a
  // bound kept from the segment and other times come from words.
  Segment s{std::move(text), 900, 9000, {}};
  std::int64_t at = 1000;
  for (const auto& w : words) {
    s.words.push_back(WordTimestamp{w, at, at + 100, 0.9f});
    // Words touch without a gap: the end of one is the start of the next, so one number is both
    // the end of a piece and the start of the one after it. With three words, the last runs from
    // 1200 to 1300.
    at += 100;
  }
  return s;
}

// What a case compares of a piece. Words are only counted, so a wrong word in a piece of the right
// size would go unnoticed here.
struct Piece {
  std::string text;
  std::int64_t start_ms, end_ms;
  std::size_t words;
  bool operator==(const Piece&) const = default;
};

std::vector<Piece> pieces_of(const Segment& s, std::string_view language = "english") {
  std::vector<Piece> out;
  for (const auto& p : sentences::split_segment(s, language)) out.push_back({p.text, p.start_ms, p.end_ms, p.words.size()});
  return out;
}

TEST(SplitSegment, CutsAtSentenceEnds) {
  struct Case {
    const char* name;
    Segment in;
    std::vector<Piece> out;
  };
  // A cut needs a sentence end on one word and a capital, accented ones included, opening the
  // next. In "It is 3. not 4. Then" the "3." is followed by lower case, so the first cut comes
  // after the fifth word, at 1000 + 5 * 100 = 1500. Where the text is empty or shorter than its
  // words, the segment stays whole and keeps both words.
  const Case cases[] = {
      {"three sentences", make("Hello there. How are you? Fine", {"Hello", "there.", "How", "are", "you?", "Fine"}),
       {{"Hello there.", 900, 1200, 2}, {"How are you?", 1200, 1500, 3}, {"Fine", 1500, 9000, 1}}},
      {"lower case and digits do not follow a sentence end",
       make("It is 3. not 4. Then", {"It", "is", "3.", "not", "4.", "Then"}),
       {{"It is 3. not 4.", 900, 1500, 5}, {"Then", 1500, 9000, 1}}},
      {"quote after the question mark", make("He said \"why?\" Then", {"He", "said", "\"why?\"", "Then"}),
       {{"He said \"why?\" Then", 900, 9000, 4}}},
      {"decimal inside a word", make("Pi is 3.14 Yes", {"Pi", "is", "3.14", "Yes"}), {{"Pi is 3.14 Yes", 900, 9000, 4}}},
      {"end on the last word", make("Go now!", {"Go", "now!"}), {{"Go now!", 900, 9000, 2}}},
      {"empty text", make("", {"Stop.", "Go"}), {{"", 900, 9000, 2}}},
      {"text shorter than its words", make("Sto", {"Stop.", "Go"}), {{"Sto", 900, 9000, 2}}},
      {"trailing text goes to the last piece", make("Yes! No ...", {"Yes!", "No"}),
       {{"Yes!", 900, 1100, 1}, {"No ...", 1100, 9000, 1}}},
      {"accented capital", make("Oui. \u00C9t\u00E9", {"Oui.", "\u00C9t\u00E9"}),
       {{"Oui.", 900, 1100, 1}, {"\u00C9t\u00E9", 1100, 9000, 1}}},
  };
  // EXPECT rather than ASSERT, so one failing case doesn't hide those after it; the name tells
  // which row failed.
  for (const auto& c : cases) EXPECT_EQ(pieces_of(c.in), c.out) << c.name;
}

// "And Mr. John Dashwood" was cut after "Mr." into a segment and a caption
// page of its own.
TEST(SplitSegment, EnglishAbbreviationsAndInitialsEndNoSentence) {
  struct Case {
    const char* name;
    Segment in;
    std::vector<Piece> out;
  };
  // Capitals follow these full stops, so the capital rule alone would cut here. The last two rows
  // guard against holding back too much: "Lee." and "OK." still end a sentence, both at 1300 as
  // third words.
  const Case cases[] = {
      {"a title", make("And Mr. John Dashwood", {"And", "Mr.", "John", "Dashwood"}),
       {{"And Mr. John Dashwood", 900, 9000, 4}}},
      {"every title and vs.", make("Mrs. A vs. Dr. B, Ms. C, Jr. Sr. St. Paul", {"Mrs.", "A", "vs.", "Dr.", "B,", "Ms.", "C,", "Jr.", "Sr.", "St.", "Paul"}),
       {{"Mrs. A vs. Dr. B, Ms. C, Jr. Sr. St. Paul", 900, 9000, 11}}},
      {"an initial", make("John F. Kennedy", {"John", "F.", "Kennedy"}), {{"John F. Kennedy", 900, 9000, 3}}},
      {"e.g. and i.e. in any case", make("Cities, e.g. Paris, I.E. London", {"Cities,", "e.g.", "Paris,", "I.E.", "London"}),
       {{"Cities, e.g. Paris, I.E. London", 900, 9000, 5}}},
      {"a sentence still ends after a longer word", make("Ask Mr. Lee. He knows", {"Ask", "Mr.", "Lee.", "He", "knows"}),
       {{"Ask Mr. Lee.", 900, 1300, 3}, {"He knows", 1300, 9000, 2}}},
      {"two letters are no initial", make("It is OK. Then", {"It", "is", "OK.", "Then"}),
       {{"It is OK.", 900, 1300, 3}, {"Then", 1300, 9000, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces_of(c.in), c.out) << c.name;
  // Another language keeps its full stops.
  EXPECT_EQ(pieces_of(make("Dr. Who", {"Dr.", "Who"}), "unknown"),
            (std::vector<Piece>{{"Dr.", 900, 1100, 1}, {"Who", 1100, 9000, 1}}));
}

TEST(SplitSentences, KeepsLanguageAndOrder) {
  // The first segment splits in two and the second stays whole, hence three in all, with "C" last.
  Transcript t{"english", {make("Go. B", {"Go.", "B"}), make("C", {"C"})}};
  auto split = sentences::split_sentences(t);
  EXPECT_EQ(split.language, "english");
  // ASSERT, because the lines below index into the segments.
  ASSERT_EQ(split.segments.size(), 3u);
  EXPECT_EQ(split.segments[0].text, "Go.");
  EXPECT_EQ(split.segments[2].text, "C");
  EXPECT_TRUE(sentences::split_sentences(Transcript{"english", {}}).segments.empty());
}

}  // namespace
