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
  Segment s{std::move(text), 900, 9000, {}};
  std::int64_t at = 1000;
  for (const auto& w : words) {
    s.words.push_back(WordTimestamp{w, at, at + 100, 0.9f});
    at += 100;
  }
  return s;
}

struct Piece {
  std::string text;
  std::int64_t start_ms, end_ms;
  std::size_t words;
  bool operator==(const Piece&) const = default;
};

std::vector<Piece> pieces_of(const Segment& s) {
  std::vector<Piece> out;
  for (const auto& p : sentences::split_segment(s)) out.push_back({p.text, p.start_ms, p.end_ms, p.words.size()});
  return out;
}

TEST(SplitSegment, CutsAtSentenceEnds) {
  struct Case {
    const char* name;
    Segment in;
    std::vector<Piece> out;
  };
  const Case cases[] = {
      {"three sentences", make("Hello there. How are you? Fine", {"Hello", "there.", "How", "are", "you?", "Fine"}),
       {{"Hello there.", 900, 1200, 2}, {"How are you?", 1200, 1500, 3}, {"Fine", 1500, 9000, 1}}},
      {"lower case and digits do not follow a sentence end",
       make("It is 3. not 4. Then", {"It", "is", "3.", "not", "4.", "Then"}),
       {{"It is 3. not 4.", 900, 1500, 5}, {"Then", 1500, 9000, 1}}},
      {"abbreviation before a capital cuts", make("Dr. Who", {"Dr.", "Who"}), {{"Dr.", 900, 1100, 1}, {"Who", 1100, 9000, 1}}},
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
  for (const auto& c : cases) EXPECT_EQ(pieces_of(c.in), c.out) << c.name;
}

TEST(SplitSentences, KeepsLanguageAndOrder) {
  Transcript t{"english", {make("A. B", {"A.", "B"}), make("C", {"C"})}};
  auto split = sentences::split_sentences(t);
  EXPECT_EQ(split.language, "english");
  ASSERT_EQ(split.segments.size(), 3u);
  EXPECT_EQ(split.segments[0].text, "A.");
  EXPECT_EQ(split.segments[2].text, "C");
  EXPECT_TRUE(sentences::split_sentences(Transcript{"english", {}}).segments.empty());
}

}  // namespace
