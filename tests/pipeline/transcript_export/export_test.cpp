// The transcript exports against golden files made from one transcript with
// two speakers, corrections, a dropped segment and an offset of 1 ms; the
// cue, wrap and layout rules at their limits; the document's merging rules.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "pipeline/transcript_export/cues.hpp"
#include "pipeline/transcript_export/document.hpp"
#include "pipeline/transcript_export/json.hpp"

namespace {

namespace tx = pipeline::transcript_export;
using pipeline::transcribe::Segment;
using pipeline::transcribe::Transcript;
using pipeline::transcribe::WordTimestamp;
using tx::ExportFormat;

std::string golden(const std::string& name) {
  std::ifstream in(std::string(BROLVEK_SOURCE_DIR) + "/tests/pipeline/transcript_export/golden/" + name,
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Words of 200 ms each from `start`, at probability 0.5.
std::vector<WordTimestamp> paced(const std::string& text, std::int64_t start) {
  std::vector<WordTimestamp> words;
  std::istringstream in(text);
  for (std::string word; in >> word; start += 200) words.push_back({word, start, start + 200, 0.5f});
  return words;
}

// Segments 0-2 speaker 1 ("Tom & Jerry"), 3-4 speaker 2 (a blank name: the
// default label), 5 moved to nobody, 6 beyond the diarisation, 7 made of a
// blank word (dropped), 8 without word times ending at 3,599,999 ms.
Transcript talk() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Transcript t{"english", {}};
  t.segments.push_back({"ignored", 0, 2000, {{"Hello", 0, 400, 0.9f}, {",", 400, 450, 1.0f}, {"wrld", 500, 900, 0.5f},
                                             {"!", 900, 950, nan}}});
  t.segments.push_back({"um a-b", 2400, 3000, {{"um", 2400, 2450, 0.3f}, {"a-b", 2450, 3000, 0.75f}}});
  t.segments.push_back({"Next", 4501, 5000, {{"Next", 4501, 5000, 0.8f}}});
  t.segments.push_back({"Long talk", 6000, 13000, {{"Long", 6000, 6500, 0.6f}, {"talk", 6600, 13000, 0.6f}}});
  t.segments.push_back({"here", 13000, 13001, {{"here", 13000, 13001, 0.6f}}});
  t.segments.push_back({"", 20000, 21800, paced("A cue of forty one characters stops here. then", 20000)});
  t.segments.push_back({"", 23500, 25300, paced("A cue of forty two characters closes here. after", 23500)});
  t.segments.push_back({"stored", 30000, 31000, {{" ", 30000, 31000, 0.1f}}});
  t.segments.push_back({"  Bye.  ", 3'599'000, 3'599'999, {}});
  return t;
}

domain::transcript_edit::TranscriptEdits talk_edits() {
  domain::transcript_edit::TranscriptEdits edits;
  edits.speaker_names = {{1, " Tom & Jerry "}, {2, "   "}, {7, "Nobody"}};
  edits.segment_speakers = {{5, 0}};
  // A word blanked out (4) leaves later positions as they were (5).
  edits.word_edits = {{2, "world"}, {4, "  "}, {5, "a<b"}, {6, "Next"}};
  return edits;
}

tx::ExportDocument talk_document() {
  return tx::build_document("Tom & Jerry talk", talk(), {1, 1, 1, 2, 2, 2}, talk_edits(),
                            [](std::uint32_t id) { return tx::default_speaker_label(i18n::Locale::En, id); });
}

TEST(TranscriptExport, GoldenFilesOfEachFormat) {
  const auto document = talk_document();
  const tx::ExportRenderOptions options{1, true, true};
  EXPECT_EQ(tx::render(document, ExportFormat::Txt, options), golden("talk.txt"));
  EXPECT_EQ(tx::render(document, ExportFormat::Srt, options), golden("talk.srt"));
  EXPECT_EQ(tx::render(document, ExportFormat::Vtt, options), golden("talk.vtt"));
  EXPECT_EQ(tx::render(document, ExportFormat::Json, options), golden("talk.json"));
}

TEST(TranscriptExport, DocumentKeepsPositionsAndNamesSpeakers) {
  const auto document = talk_document();
  ASSERT_EQ(document.segments.size(), 8u);
  EXPECT_EQ(document.segments[7].index, 8u);  // the dropped segment's position is skipped
  EXPECT_EQ(document.segments[7].text, "Bye.");
  EXPECT_TRUE(document.segments[2].words[0].edited);  // corrected to the same text
  EXPECT_FALSE(document.segments[5].speaker_id);
  ASSERT_EQ(document.speakers.size(), 2u);
  EXPECT_EQ(document.speakers[0], (tx::ExportSpeaker{1, "Tom & Jerry", 3099}));
  EXPECT_EQ(document.speakers[1], (tx::ExportSpeaker{2, "Speaker 2", 7001}));

  // A segment given a speaker the diarisation never found creates it; a
  // blank name gets the label of the interface language.
  auto edits = talk_edits();
  edits.segment_speakers[8] = 2;
  edits.segment_speakers[0] = 9;
  const auto german = tx::build_document("t", talk(), {}, edits, [](std::uint32_t id) {
    return tx::default_speaker_label(i18n::Locale::De, id);
  });
  ASSERT_EQ(german.speakers.size(), 2u);
  EXPECT_EQ(german.speakers[0].name, "Sprecher 9");
  EXPECT_EQ(german.speakers[1], (tx::ExportSpeaker{2, "Sprecher 2", 999}));
  EXPECT_EQ(tx::default_speaker_label(i18n::Locale::It, 3), "Speaker 3");
}

TEST(TranscriptExport, WordsJoinWithoutSpaceBeforeClosingPunctuation) {
  Transcript t{"english", {{"", 0, 1000, {}}}};
  for (const char* word : {"Hello", ",", "world", "!", "\u2019s", "\u2026", "(aside)", "%"}) {
    t.segments[0].words.push_back({word, 0, 100, 1.0f});
  }
  const auto document = tx::build_document("t", t, {}, {}, {});
  EXPECT_EQ(document.segments.at(0).text, "Hello, world!\u2019s\u2026 (aside)%");
  // A segment ending before its start counts no talk time and ends at its start.
  Transcript backwards{"english", {{"x", 5000, 4000, {}}}};
  const auto reversed = tx::build_document("t", backwards, {3}, {}, [](std::uint32_t) { return "S"; });
  EXPECT_EQ(reversed.segments.at(0).end_ms, 5000);
  EXPECT_EQ(reversed.speakers.at(0).talk_time_ms, 0);
}

TEST(TranscriptExport, ChineseAndJapaneseAreWrittenTogether) {
  // Words and segments of Chinese or Japanese join without a space; a Latin word beside them keeps its spaces.
  Transcript t{"chinese", {{"", 0, 1000, {{"我们", 0, 100, 1}, {"今天", 100, 200, 1}, {"做", 200, 300, 1}, {"OK", 300, 400, 1},
                                         {"面包。", 400, 500, 1}}},
                           {"你好吗？", 1500, 2000, {}},
                           {"はい", 2100, 2500, {}}}};
  const auto document = tx::build_document("t", t, {1, 1, 1}, {}, [](std::uint32_t) { return "S"; });
  EXPECT_EQ(document.segments.at(0).text, "我们今天做 OK 面包。");
  EXPECT_EQ(tx::render(document, ExportFormat::Txt, {0, true, false}), "S\n我们今天做 OK 面包。你好吗？はい\n");
  EXPECT_EQ(tx::render(document, ExportFormat::Txt, {0, false, false}), "我们今天做 OK 面包。你好吗？はい\n");
  EXPECT_EQ(tx::render(document, ExportFormat::Vtt, {0, false, false}),
            "WEBVTT\n\n00:00:00.000 --> 00:00:02.500\n我们今天做 OK 面包。你好吗？はい\n\n");
}

TEST(TranscriptExport, PlainTextLayouts) {
  const auto document = talk_document();
  // The latest end plus the offset decides the stamp form for every line.
  EXPECT_EQ(tx::render(document, ExportFormat::Txt, {0, true, true}).substr(0, 19), "Tom & Jerry  [0:00]");
  EXPECT_EQ(tx::render(document, ExportFormat::Txt, {1, true, false}).substr(0, 12), "Tom & Jerry\n");
  EXPECT_EQ(tx::render(document, ExportFormat::Txt, {-5000, false, true}),
            "[0:00] Hello, world!\n[0:00] a<b\n[0:00] Next\n[0:01] Long talk\n[0:08] here\n"
            "[0:15] A cue of forty one characters stops here. then\n"
            "[0:18] A cue of forty two characters closes here. after\n[59:54] Bye.\n");
  // Paragraphs break after a pause of more than 2 s.
  EXPECT_EQ(tx::render(document, ExportFormat::Txt, {0, false, false}),
            "Hello, world! a<b Next Long talk here\n\n"
            "A cue of forty one characters stops here. then A cue of forty two characters closes here. after\n\n"
            "Bye.\n");
  Transcript gaps{"english", {{"a", 0, 10'000, {}}, {"b", 12'000, 13'000, {}}, {"c", 15'001, 16'000, {}}}};
  EXPECT_EQ(tx::render(tx::build_document("t", gaps, {}, {}, {}), ExportFormat::Txt, {0, true, false}), "a b\n\nc\n");
  // Speakers asked for but nobody known: the timed lines.
  EXPECT_EQ(tx::render(tx::build_document("t", gaps, {}, {}, {}), ExportFormat::Txt, {0, true, true}),
            "[0:00] a\n[0:12] b\n[0:15] c\n");
  EXPECT_EQ(tx::txt_timestamp(3'723'999, 0, true), "[1:02:03]");
  EXPECT_EQ(tx::txt_timestamp(3'723'999, 0, false), "[62:03]");
}

TEST(TranscriptExport, EmptyDocuments) {
  const auto empty = tx::build_document("t", Transcript{"unknown", {}}, {}, {}, {});
  EXPECT_EQ(tx::render(empty, ExportFormat::Txt, {}), "");
  EXPECT_EQ(tx::render(empty, ExportFormat::Srt, {}), "");
  EXPECT_EQ(tx::render(empty, ExportFormat::Vtt, {}), "WEBVTT\n\n");
  EXPECT_EQ(tx::render(empty, ExportFormat::Json, {}),
            "{\n  \"language\": \"unknown\",\n  \"offset_ms\": 0,\n  \"segments\": [],\n  \"speakers\": [],\n"
            "  \"title\": \"t\",\n  \"version\": 1\n}\n");
}

TEST(TranscriptExport, JsonWithoutSpeakersAndWithANegativeOffset) {
  const auto value = nlohmann::json::parse(tx::render(talk_document(), ExportFormat::Json, {-60'000, false, true}));
  EXPECT_EQ(value["speakers"], nlohmann::json::array());
  EXPECT_EQ(value["offset_ms"], -60'000);
  for (const auto& segment : value["segments"]) {
    EXPECT_TRUE(segment["speaker"].is_null());
    EXPECT_TRUE(segment["speaker_id"].is_null());
  }
  EXPECT_EQ(value["segments"][0]["words"][0]["start_ms"], -60'000);  // not clamped
  EXPECT_EQ(value["segments"][7]["words"], nlohmann::json::array());
}

// SubRip has no escapes: markup typed into a word or a name is broken by a
// word joiner after its opening character, so players show it as typed;
// text that no player reads as markup is written unchanged.
TEST(TranscriptExport, SubRipShowsMarkupAsTyped) {
  const std::string wj = "\u2060";
  struct Case {
    std::string word, line;
  };
  for (const auto& c : std::vector<Case>{
           {"<i>x</i>", "<" + wj + "i>x<" + wj + "/i>"},
           {"<B>bold", "<" + wj + "B>bold"},
           {"<font color=\"red\">r</font>", "<" + wj + "font color=\"red\">r<" + wj + "/font>"},
           {"<<u>", "<<" + wj + "u>"},
           {"{\\an8}top", "{" + wj + "\\an8}top"},
           {"{y:i}m", "{" + wj + "y:i}m"},
           {"a<b", "a<b"},
           {"<3", "<3"},
           {"</>", "</>"},
           {"x<y<z>", "x<y<" + wj + "z>"},
           {"{x}", "{x}"},
           {"{\\an8", "{\\an8"},
           {"R&D &lt;i&gt;", "R&D &lt;i&gt;"},
       }) {
    Transcript t{"english", {{"", 0, 1000, {{"word", 0, 500, 1}}}}};
    domain::transcript_edit::TranscriptEdits edits;
    edits.word_edits = {{0, c.word}};
    const auto srt = tx::render(tx::build_document("t", t, {}, edits, {}), ExportFormat::Srt, {0, false, false});
    EXPECT_EQ(srt, "1\n00:00:00,000 --> 00:00:01,000\n" + c.line + "\n\n") << c.word;
  }
  Transcript t{"english", {{"", 0, 1000, {{"hi", 0, 500, 1}}}}};
  domain::transcript_edit::TranscriptEdits edits;
  edits.speaker_names = {{1, "<i>Ann</i>"}};
  EXPECT_EQ(tx::render(tx::build_document("t", t, {1}, edits, {}), ExportFormat::Srt, {0, true, true}),
            "1\n00:00:00,000 --> 00:00:01,000\n<" + wj + "i>Ann<" + wj + "/i>: hi\n\n");
}

// ---------------------------------------------------------------- cues

tx::ExportDocument words_document(const std::vector<WordTimestamp>& words) {
  return tx::build_document("t", Transcript{"english", {{"", 0, 100'000, words}}}, {}, {}, {});
}

TEST(TranscriptCues, GroupingLimits) {
  struct Case {
    const char* name;
    std::vector<WordTimestamp> words;
    std::size_t cues;
  };
  const std::string w41 = "A cue of forty one characters stops here.";
  const std::string w42 = "A cue of forty two characters closes here.";
  const Case cases[] = {
      {"pause of 1500 ms", {{"a", 0, 100, 1}, {"b", 1600, 1700, 1}}, 1},
      {"pause of 1501 ms", {{"a", 0, 100, 1}, {"b", 1601, 1700, 1}}, 2},
      {"cue of 7000 ms", {{"a", 0, 100, 1}, {"b", 200, 7000, 1}}, 1},
      {"cue of 7001 ms", {{"a", 0, 100, 1}, {"b", 200, 7001, 1}}, 2},
      {"41 characters ending a sentence", {{w41, 0, 100, 1}, {"x", 200, 300, 1}}, 1},
      {"42 characters ending a sentence", {{w42, 0, 100, 1}, {"x", 200, 300, 1}}, 2},
      {"42 characters ending with a colon", {{w42.substr(0, 41) + ":", 0, 100, 1}, {"x", 200, 300, 1}}, 2},
      {"84 characters", {{std::string(41, 'a'), 0, 100, 1}, {std::string(42, 'b'), 200, 300, 1}}, 1},
      {"85 characters", {{std::string(41, 'a'), 0, 100, 1}, {std::string(43, 'b'), 200, 300, 1}}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tx::cues::vtt_cues(words_document(c.words)).size(), c.cues) << c.name;
  }
}

TEST(TranscriptCues, PiecesOfWordsAndOfChunks) {
  // A word without a span of its own takes its segment's times.
  Transcript t{"english", {{"", 1000, 4000, {{"a", 1500, 1500, 1}, {"b", 2000, 2100, 1}}}}};
  auto pieces = tx::cues::build_cues(tx::build_document("t", t, {}, {}, {}).segments);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], (tx::cues::CuePiece{"a", std::nullopt, 1000, 4000}));

  // 40 words of 4 characters: chunks of at most 84 characters sharing the
  // time by character count, the last ending at the segment's end.
  std::string text;
  for (int i = 0; i < 40; ++i) text += (i ? " " : "") + std::string("word");
  Transcript untimed{"english", {{text, 0, 10'000, {}}}};
  pieces = tx::cues::build_cues(tx::build_document("t", untimed, {4}, {}, {}).segments);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].text.size(), 84u);  // 17 words
  EXPECT_EQ(pieces[0].end_ms, 84 * 10'000 / 197);  // spaces between chunks do not count
  EXPECT_EQ(pieces[1].start_ms, pieces[0].end_ms);
  EXPECT_EQ(pieces[2].text.size(), 29u);  // 6 words
  EXPECT_EQ(pieces[2].end_ms, 10'000);
  EXPECT_EQ(pieces[2].speaker_id, 4u);
}

TEST(TranscriptCues, EndTimesStretchToASecondUnlessTheNextCueStarts) {
  auto cues = tx::cues::vtt_cues(words_document({{"a", 0, 300, 1}, {"b", 2300, 2400, 1}, {"c", 4000, 4100, 1}}));
  ASSERT_EQ(cues.size(), 3u);
  EXPECT_EQ(cues[0].end_ms, 1000);
  cues = tx::cues::vtt_cues(words_document({{"a", 0, 300, 1}, {"b", 700, 800, 1}}));
  ASSERT_EQ(cues.size(), 1u);  // one cue: a pause of 400 ms
  Transcript two{"english", {{"", 0, 300, {{"a", 0, 300, 1}}}, {"", 700, 800, {{"b", 700, 800, 1}}}}};
  cues = tx::cues::vtt_cues(tx::build_document("t", two, {1, 2}, {}, {}));
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].end_ms, 700);
  EXPECT_TRUE(cues[1].speaker_changed);
}

TEST(TranscriptCues, WrapOnceNearTheMiddle) {
  EXPECT_EQ(tx::cues::wrap_cue_text(std::string(42, 'a')), std::string(42, 'a'));
  EXPECT_EQ(tx::cues::wrap_cue_text(std::string(43, 'a')), std::string(43, 'a'));
  // The only space after the 45th character: both lines cannot fit, so the fallback.
  const std::string late = std::string(45, 'a') + " " + std::string(4, 'b');
  EXPECT_EQ(tx::cues::wrap_cue_text(late), std::string(45, 'a') + "\n" + std::string(4, 'b'));
  // Characters, not bytes: 22 two-byte letters either side of the space.
  std::string wide;
  for (int i = 0; i < 22; ++i) wide += "\u00e9";
  EXPECT_EQ(tx::cues::wrap_cue_text(wide + "  " + wide + " x"), wide + " \n" + wide + " x");
  // Chinese, written without spaces, wraps between two characters near the middle, never before a closing mark.
  std::string han;
  for (int i = 0; i < 49; ++i) han += "\u5b57";
  EXPECT_EQ(tx::cues::wrap_cue_text(han + "\u3002"), han.substr(0, 25 * 3) + "\n" + han.substr(25 * 3) + "\u3002");
  EXPECT_EQ(tx::cues::wrap_cue_text(han.substr(0, 25 * 3) + "\u3002" + han.substr(25 * 3, 24 * 3)),
            han.substr(0, 24 * 3) + "\n" + han.substr(24 * 3, 3) + "\u3002" + han.substr(25 * 3, 24 * 3));
  // A space near the middle still wraps there, and is dropped.
  EXPECT_EQ(tx::cues::wrap_cue_text(han.substr(0, 25 * 3) + " " + han.substr(25 * 3)),
            han.substr(0, 25 * 3) + "\n" + han.substr(25 * 3));
  // A tie between two spaces takes the earlier.
  EXPECT_EQ(tx::cues::wrap_cue_text(std::string(21, 'a') + " b " + std::string(20, 'c')),
            std::string(21, 'a') + "\nb " + std::string(20, 'c'));
}

TEST(TranscriptCues, SubRipPrefixCountsTowardTheLimit) {
  // "Ann: " takes 5 of the 84 characters of the cue that opens the turn.
  Transcript t{"english", {{"", 0, 1000, {{std::string(40, 'a'), 0, 100, 1}, {std::string(39, 'b'), 200, 300, 1}}}}};
  domain::transcript_edit::TranscriptEdits edits;
  edits.speaker_names = {{1, "Ann"}};
  const auto document = tx::build_document("t", t, {1}, edits, {});
  EXPECT_EQ(tx::cues::srt_cues(document, true).size(), 2u);  // 80 characters, 79 left
  EXPECT_EQ(tx::cues::srt_cues(document, false).size(), 1u);
  // The prefixed text is what gets wrapped: its only space follows the name.
  EXPECT_EQ(tx::render(document, ExportFormat::Srt, {0, true, true}).substr(0, 40),
            "1\n00:00:00,000 --> 00:00:00,200\nAnn:\naaa");
  // With speakers off nothing is prefixed; a negative time is written as zero.
  const auto srt = tx::render(document, ExportFormat::Srt, {-5000, false, true});
  EXPECT_EQ(srt.find("Ann"), std::string::npos);
  EXPECT_EQ(srt.substr(0, 32), "1\n00:00:00,000 --> 00:00:00,000\n");
}

}  // namespace
