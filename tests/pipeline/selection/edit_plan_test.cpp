/*
 * Checks how a model's JSON answer becomes the edit of one moment, and what results when the
 * answer can't be used. A fixed transcript, moment and pair of catalogues feed resolve(), which
 * hands an answer text to resolve_plan and gets an EditedClip back; range() builds the segment
 * entries of those answers. An unreadable answer, an empty selection or one under the minimum
 * length ends in the plain cut, the moment's own span held to max_secs. Expected times follow from
 * segment numbers: segment 11 runs from 110000 to 119000 ms.
 */
#include "pipeline/edit/plan.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

namespace edit = pipeline::edit;
using edit::EditedClip;
using edit::EditSettings;
using edit::PromptCatalogs;
using pipeline::detect::ClipCandidate;
using pipeline::transcribe::Segment;
using pipeline::transcribe::Transcript;
using pipeline::transcribe::WordTimestamp;
using Ranges = std::vector<domain::time_range::TimeRange>;

// Twenty segments of 10 s: segment k covers [10 000·k, 10 000·k + 9 000)
// with the words "So" "really" "\"Really?\"" "end" at 0, 2, 4 and 6 s in.
Transcript transcript() {
  Transcript t{"english", {}};
  // The 1 s pause after each segment keeps neighbouring ranges apart: a range ending with segment
  // 12 stops at 129000, and segment 13 starts at 130000.
  for (std::int64_t k = 0; k < 20; ++k) {
    const auto s = 10000 * k;
    t.segments.push_back(Segment{"So really \"Really?\" end", s, s + 9000,
                                 {WordTimestamp{"So", s, s + 1000, 1}, WordTimestamp{"really", s + 2000, s + 3000, 1},
                                  WordTimestamp{"\"Really?\"", s + 4000, s + 5000, 1},
                                  WordTimestamp{"end", s + 6000, s + 7000, 1}}});
  }
  return t;
}

// The moment ends at 150000 but segment 14 ends at 149000, so a plain cut can be told from an
// answer that keeps the whole window.
const ClipCandidate kMoment{100000, 150000, "Title", "Reason"};

PromptCatalogs catalogs() {
  return {{{"song-a", "A"}, {"song-b", "B"}}, {{"clip-x", "X"}, {"clip-y", "Y"}}};
}

EditSettings settings() {
  EditSettings s;
  // Low enough for a single 9 s segment to pass the minimum.
  s.min_secs = 5;
  return s;
}

// The window is half-open: by default segments 10 to 14 are offered and 15 is not.
EditedClip resolve(std::string_view answer, const EditSettings& s = settings(), std::size_t first = 10,
                   std::size_t end = 15) {
  return edit::resolve_plan(answer, transcript(), first, end, s, kMoment, catalogs());
}

// The words are pasted in after end_seg as they stand, so a non-empty value must bring its own
// leading comma.
std::string range(int s, int e, std::string_view words = "") {
  return fmt::format(R"({{"start_seg":{},"end_seg":{}{}}})", s, e, words);
}

TEST(EditPlanRecords, WrittenInKeyOrderAndReadInEitherForm) {
  auto s = settings();
  // This candidate lasts 4 s, under the 5 s minimum, and is still cut as given: a plain cut is not
  // measured against min_secs.
  const auto cut = edit::plain_cut(s, ClipCandidate{1000, 5000, "A", "B"});
  EXPECT_EQ(json::record::write(cut).value(),
            R"({"segments":[{"start_ms":1000,"end_ms":5000}],"title":"A","reason":"B","decisions":)"
            R"({"music_asset_id":null,"color_effect":"original","sfx":false,"broll":[],"emphasis_ms":[]}})");

  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: reads
  };
  const std::string decisions = R"("decisions":{})";
  // With two fields missing, the error names the first in written order, title before reason. The
  // array form is positional and must hold all four elements, though its decisions may be an empty
  // array.
  const Case clips[] = {
      {"extra key dropped", R"({"score":3,"segments":[],"title":"t","reason":"r",)" + decisions + "}", ""},
      {"no reason", R"({"segments":[],"title":"t",)" + decisions + "}", "missing field `reason`"},
      {"no title nor reason", R"({"segments":[],)" + decisions + "}", "missing field `title`"},
      {"array of three", R"([[],"t","r"])", "invalid length 3, expected struct EditedClip with 4 elements"},
      {"array of four", R"([[],"t","r",[]])", ""},
  };
  for (const auto& c : clips) {
    auto read = json::record::read<EditedClip>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.name << ": " << (read ? "" : read.error().text);
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      // Only the start of the message is compared, so text after it may change freely.
      EXPECT_TRUE(read.error().text.starts_with(c.error)) << c.name << ": " << read.error().text;
    }
  }

  // Missing decisions take defaults, but a B-roll entry must be complete. Null is accepted for the
  // optional song and refused for the colour, and a time must be written as an integer: 1500.0
  // fails while -20 reads.
  const std::pair<const char*, bool> decision_cases[] = {
      {"{}", true},  {"[]", true}, {R"({"sfx":true})", true}, {R"({"music_asset_id":null})", true},
      {R"({"color_effect":null})", false}, {R"({"broll":[{"asset_id":"a","at_ms":1500.0,"duration_ms":1}]})", false},
      {R"({"broll":[{"asset_id":"a","at_ms":-20,"duration_ms":1}]})", true},
      {R"({"broll":[{"asset_id":"a","at_ms":1}]})", false},
  };
  for (const auto& [text, reads] : decision_cases)
    EXPECT_EQ(json::record::read<edit::EditDecisions>(text).has_value(), reads) << text;
  EXPECT_TRUE(json::record::read<edit::EditDecisions>(R"({"sfx":true})")->sfx);

  // Only segments is required. A repeated key is refused even when its first value is null, [1,2]
  // reads as start and end without words, and whitespace around the object is allowed while prose
  // is not.
  const std::pair<const char*, bool> plan_cases[] = {
      {R"({"analysis":"x","segments":[]})", true},
      {R"({"analysis":"x"})", false},
      {R"({"segments":[],"music":null,"music":1})", false},
      {R"({"segments":[[1,2]]})", true},
      {R"({"segments":[[1]]})", false},
      {R"({"segments":[],"broll":[{"near_seg":1,"catalog":0,"because":"b"}]})", true},
      {" \n{\"segments\":[]}\r\n ", true},
      {"Sure: {\"segments\":[]}", false},
  };
  for (const auto& [text, reads] : plan_cases) EXPECT_EQ(json::record::read<edit::RawPlan>(text).has_value(), reads) << text;
}

TEST(EditPlanResolution, RangesTable) {
  struct Case {
    const char* name;
    std::string answer;
    Ranges expected;  // empty: the plain cut
  };
  const Ranges plain{{100000, 150000}};
  // Out-of-window numbers clamp to 10..14, so 40 and 2 become 14 and 10 and are then swapped; a
  // negative number drops its whole range instead. In the reversed 13..11 case the start word has
  // no effect: the cut starts at 110000, not at the word's 116000. Words match without regard to
  // case or punctuation, so "REALLY" finds 102000 in segment 10, and "really." finds the later
  // "Really?" in segment 11, ending at 115000. A start word at 106000 with an end word at 101000
  // falls back to the segment's bounds.
  const Case cases[] = {
      {"one range", "{\"segments\":[" + range(10, 11) + "]}", {{100000, 119000}}},
      {"code fence", "```json\n{\"segments\":[" + range(10, 11) + "]}\n```", plain},
      {"trailing sentence", "{\"segments\":[" + range(10, 11) + "]} Done.", plain},
      {"empty list", R"({"segments":[]})", plain},
      {"clamped and reversed", "{\"segments\":[" + range(40, 2) + "]}", {{100000, 149000}}},
      {"reversed inside", "{\"segments\":[" + range(13, 11, R"(,"start_word":"end")") + "]}", {{110000, 139000}}},
      {"negative skipped", "{\"segments\":[" + range(-1, 11) + "," + range(12, 12) + "]}", {{120000, 129000}}},
      {"start word first match, end word last match",
       "{\"segments\":[" + range(10, 11, R"(,"start_word":"REALLY","end_word":"really.")") + "]}",
       {{102000, 115000}}},
      {"start word after end word", "{\"segments\":[" + range(10, 10, R"(,"start_word":"end","end_word":"So")") + "]}",
       {{100000, 109000}}},
      {"unknown word keeps the segment", "{\"segments\":[" + range(10, 10, R"(,"start_word":"zebra")") + "]}",
       {{100000, 109000}}},
      {"touching and overlapping merge, start order",
       "{\"segments\":[" + range(13, 13) + "," + range(10, 11) + "," + range(11, 12) + "]}",
       {{100000, 129000}, {130000, 139000}}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.answer).segments, c.expected) << c.name;

  // A window outside the transcript gives the plain cut.
  EXPECT_EQ(resolve("{\"segments\":[" + range(10, 11) + "]}", settings(), 18, 25).segments, plain);
  // An empty window, where first equals end, is treated the same way.
  EXPECT_EQ(resolve("{\"segments\":[" + range(10, 11) + "]}", settings(), 5, 5).segments, plain);
}

TEST(EditPlanResolution, DurationCapAndMinimum) {
  // Segments here last 9 s each: pick counts to cross 60 s at known places.
  auto s = settings();
  s.max_secs = 20;
  // 10..11 is 19 s, then 13: 1 s left, under 3 s: dropped.
  EXPECT_EQ(resolve("{\"segments\":[" + range(10, 11) + "," + range(13, 13) + "]}", s).segments,
            (Ranges{{100000, 119000}}));
  // The cap counts kept time only, not the gap between ranges: 23 s less the 19 s of 10..11 leaves
  // 4 s, enough for a shortened piece.
  s.max_secs = 23;  // 4 s left for segment 13: cut to 4 s
  EXPECT_EQ(resolve("{\"segments\":[" + range(10, 11) + "," + range(13, 13) + "]}", s).segments,
            (Ranges{{100000, 119000}, {130000, 134000}}));
  s.max_secs = 5;  // a single long range is cut whatever is left
  EXPECT_EQ(resolve("{\"segments\":[" + range(10, 12) + "]}", s).segments, (Ranges{{100000, 105000}}));
  s = settings();
  s.min_secs = 19;  // exactly the minimum is accepted
  EXPECT_EQ(resolve("{\"segments\":[" + range(10, 11) + "]}", s).segments, (Ranges{{100000, 119000}}));
  // The 19 s selection is not stretched to reach 20 s; it is given up for the plain cut.
  s.min_secs = 20;
  EXPECT_EQ(resolve("{\"segments\":[" + range(10, 11) + "]}", s).segments, (Ranges{{100000, 150000}}));
}

TEST(EditPlanResolution, DecisionsTable) {
  auto all_on = settings();
  all_on.music = "Auto";
  all_on.broll = true;
  all_on.color_effect_auto = true;
  all_on.sfx = true;
  // Segments 10 to 12 are kept in each answer below, so emphasis or B-roll tied to 13 or 14 must
  // drop out.
  const auto kept = "\"segments\":[" + range(10, 12) + "]";

  // The repeated 12 counts once, and -1 is skipped rather than clamped to 10, which would have
  // added 100000. The surviving segment starts come out ascending, whatever order the answer used.
  auto clip = resolve("{" + kept + R"(,"emphasis":[12,12,99,-1,11,10],"music":1,"color":6,)" +
                          R"("broll":[{"near_seg":11,"catalog":1},{"near_seg":11,"catalog":2},{"near_seg":14,"catalog":0},)" +
                          R"({"near_seg":10,"catalog":0}]})",
                      all_on);
  // 99 clamps to 14 (outside the kept 10..12); the sixth entry is never read.
  EXPECT_EQ(clip.decisions.emphasis_ms, (std::vector<std::int64_t>{110000, 120000}));
  EXPECT_EQ(clip.decisions.music_asset_id, "song-b");
  EXPECT_EQ(clip.decisions.color_effect, "bw");
  ASSERT_EQ(clip.decisions.broll.size(), 1u);  // catalog 2 out of range, segment 14 not kept, 4th never read
  // The insert takes its id from catalogue entry 1 and its time from the start of segment 11; the
  // answer gives no duration, and the result is 2500 ms.
  EXPECT_EQ(clip.decisions.broll[0], (edit::BrollInsert{"clip-y", 110000, 2500}));
  EXPECT_TRUE(clip.decisions.sfx);
  EXPECT_EQ(clip.title, "Title");

  struct Case {
    const char* name;
    EditSettings settings;
    std::string extra;
    std::optional<std::string> music;
    std::string color;
    std::size_t broll;
  };
  // These variants change one choice at a time. The answer's song number counts only when the
  // setting reads "auto" in any case; a trailing blank is enough to switch it off.
  auto music_none = all_on;
  music_none.music = "None";
  auto auto_blank = all_on;
  auto_blank.music = "auto ";
  auto manual = all_on;
  // With automatic colour off, the answer's colour 1 is ignored and the configured name goes
  // through.
  manual.color_effect_auto = false;
  manual.color_effect = "warm";
  manual.broll = false;
  // Numbers past either end of a list are not clamped: song 2 of two gives no song, and colour 8
  // or -1 gives "original". Two equal B-roll entries both stay, unlike repeated emphasis.
  const Case cases[] = {
      {"first song", all_on, R"("music":0,"color":8)", "song-a", "original", 0},
      {"song past the end", all_on, R"("music":2,"color":-1)", std::nullopt, "original", 0},
      {"music none", music_none, R"("music":0)", std::nullopt, "original", 0},
      {"auto with a blank", auto_blank, R"("music":0)", std::nullopt, "original", 0},
      {"manual colour, B-roll off", manual, R"("color":1,"broll":[{"near_seg":10,"catalog":0}])", std::nullopt, "warm",
       0},
      {"two inserts at one time", all_on, R"("broll":[{"near_seg":10,"catalog":0},{"near_seg":10,"catalog":0}])",
       std::nullopt, "original", 2},
  };
  for (const auto& c : cases) {
    const auto got = resolve("{" + kept + "," + c.extra + "}", c.settings);
    EXPECT_EQ(got.decisions.music_asset_id, c.music) << c.name;
    EXPECT_EQ(got.decisions.color_effect, c.color) << c.name;
    EXPECT_EQ(got.decisions.broll.size(), c.broll) << c.name;
  }
}

TEST(EditPlanResolution, PlainCutAndBrollReuse) {
  auto s = settings();
  s.color_effect = "warm";
  EXPECT_EQ(edit::plain_cut(s, {0, 200000, "t", "r"}).segments, (Ranges{{0, 60000}}));
  // An end before the start yields an empty range at the start, not a negative length.
  EXPECT_EQ(edit::plain_cut(s, {5000, 4000, "t", "r"}).segments, (Ranges{{5000, 5000}}));
  EXPECT_EQ(edit::plain_cut(s, {0, 1, "t", "r"}).decisions.color_effect, "warm");
  // A plain cut has no answer to pick a colour from, so automatic colour gives "original" and the
  // configured "warm" is passed over.
  s.color_effect_auto = true;
  EXPECT_EQ(edit::plain_cut(s, {0, 1, "t", "r"}).decisions.color_effect, "original");

  const auto with = [](std::vector<std::string> assets) {
    EditedClip clip;
    for (auto& a : assets) clip.decisions.broll.push_back({a, 0, 2500});
    return clip;
  };
  const auto ids = [](const EditedClip& clip) {
    std::vector<std::string> out;
    for (const auto& b : clip.decisions.broll) out.push_back(b.asset_id);
    return out;
  };
  // The limit of 2 counts uses over the whole list, in clip order, and within a clip too. A is
  // used up by the first two clips and disappears from the third, where B is only at its second
  // use; the last clip loses its third C.
  auto limited = edit::limit_broll_reuse({with({"A", "B"}), with({"A"}), with({"A", "B"}), with({"C", "C", "C"})}, 2);
  EXPECT_EQ(ids(limited[0]), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(ids(limited[1]), (std::vector<std::string>{"A"}));
  EXPECT_EQ(ids(limited[2]), (std::vector<std::string>{"B"}));
  EXPECT_EQ(ids(limited[3]), (std::vector<std::string>{"C", "C"}));
}

}  // namespace
