/*
 * Checks the transcript store by seeding rows, calling the store and reading back what it returns.
 * Videos and jobs are written with raw SQL, while transcripts go in through the store's own
 * replace, so each test controls the job history and the store fills the transcript columns. The
 * cases cover the paged list with its search and count, the life of saved edits, and reads of
 * columns that hold unexpected values. Damage is done by raw UPDATE after a normal write, so the
 * row is otherwise well formed.
 */
#include "store/transcript.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "support/temp_db.hpp"

namespace {

using store::transcript::NewTranscript;

// Seeds the parent rows of a transcript. Values are pasted between single quotes without escaping,
// so a title or id containing a single quote would end the SQL literal early; a backslash passes
// through as an ordinary character.
class Transcripts : public test_support::DbTest {
 protected:
  void video(const std::string& id, const std::string& title, const std::string& created_at = "2024-01-01 00:00:00") {
    exec(fmt::format("INSERT INTO video (id, title, source_type, source_path, created_at) "
                     "VALUES ('{}', '{}', 'file', '/v.mp4', '{}')",
                     id, title, created_at));
  }
  void job(const std::string& id, const std::string& video_id, const std::string& kind, const std::string& status,
           const std::string& created_at) {
    // The value carries its own quotes, or is a bare NULL, which is why its placeholder in the
    // VALUES list has none. The braces in '{}' survive because fmt does not format its arguments a
    // second time.
    std::string config = kind == "transcribe" ? "NULL" : "'{}'";
    exec(fmt::format("INSERT INTO job (id, video_id, kind, pipeline_config, status, created_at) "
                     "VALUES ('{}', '{}', '{}', {}, '{}', '{}')",
                     id, video_id, kind, config, status, created_at));
  }
  NewTranscript summary(std::uint32_t segments = 3) { return {"en", "Hello there", 60000, segments, 20}; }
  // Returns the titles in page order. The check inside is an EXPECT because ASSERT macros return
  // void and cannot be used in a function with a result; on a failed read, value_or supplies an
  // empty list to walk.
  std::vector<std::string> titles(const std::optional<std::string>& query, std::uint32_t limit = 50,
                                  std::uint32_t offset = 0) {
    auto page = store::transcript::list_page(db(), limit, offset, query);
    EXPECT_TRUE(page.has_value());
    std::vector<std::string> out;
    for (const auto& row : page.value_or(std::vector<store::transcript::TranscriptListRow>{})) {
      out.push_back(row.video.title);
    }
    return out;
  }
};

TEST_F(Transcripts, ListsOriginNewestJobAndSummary) {
  video("a", "clips done", "2024-01-03 00:00:00");
  job("ja", "a", "get-clips", "completed", "2024-01-03 00:00:00");
  ASSERT_TRUE(store::transcript::replace(db(), "a", summary(), 1500).has_value());
  video("b", "queued transcription", "2024-01-02 00:00:00");
  job("jb", "b", "transcribe", "queued", "2024-01-02 00:00:00");
  // Must not be listed: its one job is a running get-clips and it has no transcript. That is why
  // four videos give three rows.
  video("c", "clip job before transcribe", "2024-01-01 00:00:00");
  job("jc", "c", "get-clips", "running", "2024-01-01 00:00:00");
  // The oldest video owns the newest job, dated 2024-01-05. It still comes last, so the page is
  // ordered by the video's time and not by the job's, while origin, status and job_id come from
  // jd2.
  video("d", "both kinds", "2023-12-31 00:00:00");
  job("jd1", "d", "transcribe", "completed", "2023-12-31 00:00:00");
  job("jd2", "d", "rerun-get-clips", "failed", "2024-01-05 00:00:00");

  auto page = store::transcript::list_page(db(), 50, 0, std::nullopt);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 3u);
  const auto& a = (*page)[0];
  EXPECT_EQ(a.video.id, "a");
  EXPECT_EQ(a.origin, store::job::JobScope::Clips);
  ASSERT_TRUE(a.transcript.has_value());
  // The offset is the separate last argument of replace, not a member of the summary.
  EXPECT_EQ(a.transcript->offset_ms, 1500);
  EXPECT_EQ(a.transcript->speaker_count, std::nullopt);
  const auto& b = (*page)[1];
  EXPECT_EQ(b.origin, store::job::JobScope::Transcribe);
  EXPECT_EQ(b.status, "queued");
  EXPECT_EQ(b.job_id, "jb");
  EXPECT_FALSE(b.transcript.has_value());
  const auto& d = (*page)[2];
  EXPECT_EQ(d.origin, store::job::JobScope::Clips);
  EXPECT_EQ(d.status, "failed");
  EXPECT_EQ(d.job_id, "jd2");

  std::string json = store::transcript::to_json(b).dump();
  // Only the tail is compared. Matching the dumped text also fixes the key order and requires an
  // absent transcript to be written as null, not left out.
  EXPECT_TRUE(json.ends_with(R"("origin":"transcribe","status":"queued","job_id":"jb","transcript":null})")) << json;
  std::string summary_json = store::transcript::to_json(*a.transcript).dump();
  // The expected prefix stops at the opening quote of created_at, whose value the test does not
  // set.
  EXPECT_TRUE(summary_json.starts_with(
      R"({"language":"en","duration_ms":60000,"segment_count":3,"word_count":20,"speaker_count":null,)"
      R"("preview":"Hello there","offset_ms":1500,"edited_at":null,"created_at":")"))
      << summary_json;
}

TEST_F(Transcripts, SearchEscapesPatternsAndCountMatchesTheList) {
  // The first six names form pairs that differ only where a pattern character stands: an unescaped
  // "_" in a_b would also match axb. All are given the same time, so the cases below each expect a
  // single title and need no order.
  const char* names[] = {"100% sure", "100 sure", "a_b", "axb", "back\\slash", "backXslash", "Plain Title"};
  int i = 0;
  for (const char* name : names) {
    std::string id = fmt::format("v{}", i++);
    video(id, name);
    job("j" + id, id, "transcribe", "completed", "2024-01-01 00:00:00");
  }
  // An unescaped "%" would return all seven titles. The padded "  plain " finds "Plain Title", so
  // the query is trimmed and matched without regard to case.
  struct Case {
    std::optional<std::string> query;
    std::vector<std::string> titles;
  } cases[] = {
      {"%", {"100% sure"}},
      {"a_b", {"a_b"}},
      {"k\\s", {"back\\slash"}},
      {"  plain ", {"Plain Title"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(titles(c.query), c.titles) << *c.query;
    EXPECT_EQ(store::transcript::count(db(), c.query).value(), c.titles.size()) << *c.query;
  }
  // A blank query counts as no filter. No title holds two spaces in a row, so a literal search
  // would find nothing.
  EXPECT_EQ(titles(std::string("  ")).size(), 7u);
  EXPECT_EQ(store::transcript::count(db(), std::nullopt).value(), 7u);
  EXPECT_TRUE(titles(std::nullopt, 0, 0).empty());
  EXPECT_TRUE(titles(std::nullopt, 10, 7).empty());
  // Seven rows less an offset of five leave two, fewer than the limit of three.
  EXPECT_EQ(titles(std::nullopt, 3, 5).size(), 2u);
}

TEST_F(Transcripts, EditsAreSavedReadBackAndClearedByAFreshTranscription) {
  video("v", "T");
  store::transcript::TranscriptEdits edits;
  edits.speaker_names[2] = "Ana";
  // The video exists but has no transcript row: saving edits is a NotFound error, whereas reading
  // them below succeeds with defaults and no edit time.
  auto missing = store::transcript::save_edits(db(), "v", edits, "Ana says hi");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, error::ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text, "Transcript not found: v");
  auto none = store::transcript::get_edits(db(), "v");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->first, store::transcript::TranscriptEdits{});
  EXPECT_FALSE(none->second.has_value());

  ASSERT_TRUE(store::transcript::replace(db(), "v", summary(3), 0).has_value());
  // Set after replace, because replace clears the speaker count, as the end of this test shows.
  ASSERT_TRUE(store::transcript::set_speaker_count(db(), "v", 2u).has_value());
  auto edited_at = store::transcript::save_edits(db(), "v", edits, "Ana says hi");
  ASSERT_TRUE(edited_at.has_value());
  auto stored = store::transcript::get_edits(db(), "v");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->first, edits);
  EXPECT_EQ(stored->second, *edited_at);
  EXPECT_EQ(store::transcript::get_summary(db(), "v").value()->preview, "Ana says hi");

  // Reusing the artifact leaves the row alone.
  ASSERT_TRUE(store::transcript::insert_if_absent(db(), "v", summary(9), 77).has_value());
  // The call offered 9 segments and offset 77; the stored 3 and the speaker count remain.
  EXPECT_EQ(store::transcript::get_summary(db(), "v").value()->segment_count, 3u);
  EXPECT_EQ(store::transcript::get_summary(db(), "v").value()->speaker_count, 2u);

  // Replacing an existing row resets what was added later: edits, edit time, speaker count and the
  // edited preview.
  ASSERT_TRUE(store::transcript::replace(db(), "v", summary(5), 10).has_value());
  auto fresh = store::transcript::get_summary(db(), "v");
  ASSERT_TRUE(fresh.has_value() && fresh->has_value());
  EXPECT_EQ((*fresh)->segment_count, 5u);
  EXPECT_EQ((*fresh)->preview, "Hello there");
  EXPECT_EQ((*fresh)->offset_ms, 10);
  EXPECT_FALSE((*fresh)->speaker_count.has_value());
  EXPECT_FALSE((*fresh)->edited_at.has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript WHERE edits = '{}'"), 1);
  EXPECT_TRUE(store::transcript::count_for_video(db(), "v").value());
  EXPECT_FALSE(store::transcript::count_for_video(db(), "other").value());
}

TEST_F(Transcripts, DamagedColumnsReadLenientlyOrFailAsThePartSays) {
  video("v", "T");
  ASSERT_TRUE(store::transcript::replace(db(), "v", summary(), 0).has_value());
  exec("UPDATE transcript SET edits = 'not json', edited_at = '2024-02-02 00:00:00', segment_count = -3");
  auto edits = store::transcript::get_edits(db(), "v");
  ASSERT_TRUE(edits.has_value());
  // Edits that do not parse fall back to defaults, yet the edit time beside them is still
  // returned.
  EXPECT_EQ(edits->first, store::transcript::TranscriptEdits{});
  EXPECT_EQ(edits->second, "2024-02-02 00:00:00");
  // The stored -3 is read as 0 instead of failing the summary.
  EXPECT_EQ(store::transcript::get_summary(db(), "v").value()->segment_count, 0u);
  ASSERT_TRUE(store::transcript::set_speaker_count(db(), "v", std::nullopt).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript WHERE speaker_count IS NULL"), 1);
  // Text in duration_ms gets no such leniency: the whole summary read fails with a Db error. A
  // missing row is different again, a success holding an empty optional.
  exec("UPDATE transcript SET duration_ms = 'long'");
  auto bad = store::transcript::get_summary(db(), "v");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, error::ErrorKind::Db);
  EXPECT_FALSE(store::transcript::get_summary(db(), "none").value().has_value());
}

}  // namespace
