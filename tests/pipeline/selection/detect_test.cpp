/*
 * Checks how a model's answer becomes clip candidates, and how a transcript window is written for
 * the model. parse_clips first reads the answer as the agreed JSON and, if that fails, salvages
 * the clip objects it can find. Segment numbers are then turned into times from the transcript,
 * and clips that break the length rules are dropped. The helpers build answers in that form over a
 * regular transcript, so the expected times follow from segment numbers. The last tests cover the
 * stored form, the schema and the lines of a window.
 */
#include "pipeline/detect.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

using pipeline::detect::ClipCandidate;
using pipeline::detect::parse_clips;
using pipeline::transcribe::Segment;
using pipeline::transcribe::Transcript;

// Twenty segments of 5 s each: segment k runs from 5000·k to 5000·k + 4990.
Transcript transcript() {
  Transcript t{"english", {}};
  for (int k = 0; k < 20; ++k) t.segments.push_back(Segment{fmt::format("line {}", k), 5000 * k, 5000 * k + 4990, {}});
  return t;
}

// The title is placed in the JSON as it stands, so a quote inside it has to be passed already
// escaped.
std::string clip(int start, int end, std::string_view title = "T") {
  return fmt::format(R"({{"start_seg":{},"end_seg":{},"title":"{}","reason":"R"}})", start, end, title);
}

// A failed parse is recorded and then read as an empty list, so that a table loop can go on to its
// other cases.
std::vector<ClipCandidate> read(std::string_view answer, std::int64_t min_ms = 0) {
  auto out = parse_clips(answer, transcript(), min_ms);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().text);
  return out.value_or(std::vector<ClipCandidate>{});
}

TEST(DetectAnswer, StrictAndSalvagedReadingsTable) {
  const auto one = clip(1, 2);
  const auto two = clip(3, 4);
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::int64_t> starts;
  };
  // The salvage scan has to follow strings and nesting: a bracket or an escaped quote inside a
  // title ends nothing, and an inner object belongs to its clip. It keeps complete objects, so an
  // answer cut off in its second clip still gives the first, and it stops at the bracket that
  // closes the array, ignoring a clip mentioned later. An object with a fractional segment number
  // is dropped without costing its neighbours.
  const Case cases[] = {
      {"strict with blanks around", "  {\"clips\":[" + one + "," + two + "]}\n", {5000, 15000}},
      {"strict with an extra key", "{\"note\":[1,{}],\"clips\":[" + one + "]}", {5000}},
      {"empty list", "{\"clips\":[]}", {}},
      {"markdown fence", "```json\n{\"clips\": [" + one + ", " + two + "]}\n```", {5000, 15000}},
      {"prose before", "Here you go: {\"clips\": [" + one + "]}", {5000}},
      {"cut off in the second clip", "{\"clips\":[" + one + ",{\"start_seg\":3,\"end_s", {5000}},
      {"bare array", "[" + one + "," + two + "]", {5000, 15000}},
      {"brackets and braces inside a title", "[" + clip(1, 2, R"(a ] } \" [ {)") + "," + two + "]", {5000, 15000}},
      {"nested object in a clip", "[{\"start_seg\":5,\"end_seg\":6,\"x\":{\"y\":{}},\"title\":\"T\",\"reason\":\"R\"}]",
       {25000}},
      {"unreadable object dropped", "[{\"start_seg\":1.5,\"end_seg\":2,\"title\":\"T\",\"reason\":\"R\"}," + two + "]",
       {15000}},
      {"scan ends at the closing bracket", "[" + one + "] and later " + two, {5000}},
      {"stray closing brace", "[} " + one + "]", {5000}},
  };
  for (const auto& c : cases) {
    std::vector<std::int64_t> starts;
    for (const auto& candidate : read(c.answer)) starts.push_back(candidate.start_ms);
    EXPECT_EQ(starts, c.starts) << c.name;
  }
}

TEST(DetectAnswer, UnreadableAnswersFailWithTheReaderMessageAndTheText) {
  // "[ ]" fails although an empty "clips" list is a valid answer: without the agreed object around
  // it, a salvage that finds no clip counts as unreadable.
  for (const std::string answer : {"I found no good moments.", "Segments [3] to [4] look good.", "[ ]", ""}) {
    auto out = parse_clips(answer, transcript(), 0);
    ASSERT_FALSE(out) << answer;
    EXPECT_EQ(out.error().kind, error::ErrorKind::Detect);
    EXPECT_TRUE(out.error().text.starts_with("model returned invalid clip JSON: ")) << out.error().text;
    EXPECT_TRUE(out.error().text.ends_with(": " + answer)) << out.error().text;
    // The fixed wording and the answer alone would give exactly this length, so a greater size
    // proves that the reader's own message stands between them.
    EXPECT_GT(out.error().text.size(), std::string("model returned invalid clip JSON: : ").size() + answer.size());
  }
}

TEST(DetectAnswer, SegmentNumbersBecomeTimesWithinTheLengthRules) {
  struct Case {
    const char* name;
    std::string clip;
    std::int64_t min_ms;
    std::vector<ClipCandidate> expected;
  };
  // A pair in the wrong order is swapped, so 9 and 3 run from 15000 to 45000 + 4990 = 49990. A
  // number past the end is held to the last segment, 19, while a negative one drops the clip. The
  // minimum is inclusive: segments 0 to 2 last 14990 ms, which passes at 14990 and fails at 14991.
  const Case cases[] = {
      {"one segment", clip(2, 2), 0, {{10000, 14990, "T", "R"}}},
      {"reversed pair", clip(9, 3), 0, {{15000, 49990, "T", "R"}}},
      {"beyond the end is clamped", clip(18, 400), 0, {{90000, 99990, "T", "R"}}},
      {"negative start dropped", clip(-1, 3), 0, {}},
      {"negative end dropped", clip(3, -3), 0, {}},
      {"at the minimum", clip(0, 2), 14990, {{0, 14990, "T", "R"}}},
      {"under the minimum", clip(0, 2), 14991, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read("{\"clips\":[" + c.clip + "]}", c.min_ms), c.expected) << c.name;
}

TEST(DetectAnswer, MomentLengthBoundsAndEmptyTranscripts) {
  // The three segments try the bounds: 900000 ms is the longest moment kept, one more is dropped,
  // and so is a moment of no length, even with a minimum of 0.
  Transcript t{"english", {{"a", 0, 900000, {}}, {"b", 0, 900001, {}}, {"c", 7000, 7000, {}}}};
  auto out = parse_clips("{\"clips\":[" + clip(0, 0) + "," + clip(1, 1) + "," + clip(2, 2) + "]}", t, 0);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(out->front().end_ms, 900000);
  // With no segments there is nothing that number 0 could refer to, so the clip is dropped and the
  // parse still succeeds.
  auto none = parse_clips("{\"clips\":[" + clip(0, 0) + "]}", Transcript{}, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(DetectAnswer, AtMostTwelveInAnswerOrder) {
  // The invalid clip at the front does not use up one of the twelve places. Of the 13 valid ones
  // after it, those for segments 0 to 11 remain, so the last starts at 11 · 5000 = 55000.
  std::string answer = "{\"clips\":[" + clip(-1, 0);
  for (int k = 0; k < 13; ++k) answer += "," + clip(k, k);
  const auto candidates = read(answer + "]}");
  ASSERT_EQ(candidates.size(), 12u);
  EXPECT_EQ(candidates.front().start_ms, 0);
  EXPECT_EQ(candidates.back().start_ms, 55000);
}

TEST(DetectAnswer, LongTitlesAreCutToSeventyCharacters) {
  const std::string seventy_with_blank = std::string(69, 'a') + " ";
  struct Case {
    std::string title, expected;
  };
  // The cut comes first and trailing blanks are removed afterwards, so 69 letters and a blank end
  // as 69 letters. Leading blanks stay and count towards the 70, and a title within the limit
  // keeps the blanks at both ends. The accented letter counts as one character although it takes
  // two bytes.
  const Case cases[] = {
      {seventy_with_blank + "bcdef", std::string(69, 'a')},
      {"  " + std::string(70, 'c'), "  " + std::string(68, 'c')},
      {" short title ", " short title "},
      {std::string(70, 'd'), std::string(70, 'd')},
      {"\u00e9" + std::string(74, 'e'), "\u00e9" + std::string(69, 'e')},
  };
  for (const auto& c : cases) {
    const auto candidates = read("{\"clips\":[" + clip(0, 1, c.title) + "]}");
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates.front().title, c.expected) << c.title;
  }
}

TEST(DetectAnswer, CandidatesFileForm) {
  const ClipCandidate candidate{61000, 95500, "A", "B"};
  EXPECT_EQ(json::record::write(std::vector<ClipCandidate>{candidate}).value(),
            R"([{"start_ms":61000,"end_ms":95500,"title":"A","reason":"B"}])");
  // Reading goes by key, so the order is free and an unknown key is ignored.
  EXPECT_EQ(json::record::read<ClipCandidate>(R"({"reason":"B","x":1,"title":"A","end_ms":95500,"start_ms":61000})")
                .value(),
            candidate);
  // A record may also be read from an array, but then the number of elements has to match the four
  // fields.
  const auto short_array = json::record::read<ClipCandidate>("[1, 2]");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().text.find("struct ClipCandidate with 4 elements"), std::string::npos)
      << short_array.error().text;
}

TEST(DetectAnswer, SchemaBoundsTheAnswer) {
  const auto schema = pipeline::detect::clips_schema();
  // The comparison is on the exact text, so the order of keys matters too. The limits of 12 clips
  // and 70 characters are the same ones that parse_clips applies to the answer.
  EXPECT_EQ(schema.dump(),
            R"({"type":"object","additionalProperties":false,"required":["clips"],"properties":{"clips":{"type":"array",)"
            R"("maxItems":12,"items":{"type":"object","additionalProperties":false,"required":["start_seg","end_seg",)"
            R"("title","reason"],"properties":{"start_seg":{"type":"integer","minimum":0},"end_seg":{"type":"integer",)"
            R"("minimum":0},"title":{"type":"string","maxLength":70},"reason":{"type":"string"}}}}}})");
}

}  // namespace

namespace {

TEST(DetectWindow, LinesCarryNumberClockSpeakerAndTrimmedText) {
  Transcript t{"english", {}};
  for (int k = 0; k < 14; ++k) t.segments.push_back(Segment{"x", 1000 * k, 1000 * k + 500, {}});
  // A start before zero is shown as 0:00.
  t.segments[10] = Segment{"  early  ", -20, 100, {}};
  // Minutes are not carried into hours, so 3725 seconds show as 62:05.
  t.segments[11] = Segment{"late", 3725000, 3726000, {}};
  t.segments[12] = Segment{" \tSo here it is. ", 75400, 76000, {}};
  t.segments[13] = Segment{"one minute", 65000, 66000, {}};
  // The list is one shorter than the transcript, so segment 13 has no entry and is written without
  // a tag.
  pipeline::detect::SegmentSpeakers speakers(13);
  speakers[12] = 2;
  EXPECT_EQ(pipeline::detect::window_transcript(t, speakers, 10, 14),
            "Transcript segments:\n"
            "#10 [0:00] early\n"
            "#11 [62:05] late\n"
            "#12 [1:15] [Speaker 2] So here it is.\n"
            "#13 [1:05] one minute\n");
  // An empty range still gives the heading line.
  EXPECT_EQ(pipeline::detect::window_transcript(t, speakers, 3, 3), "Transcript segments:\n");
  // The clock drops the milliseconds instead of rounding, so 59999 does not become 1:00.
  EXPECT_EQ(pipeline::detect::segment_clock(59999), "0:59");
}

}  // namespace
