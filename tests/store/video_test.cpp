/*
 * Checks the video store: the library page and its count, single reads, the local path, deletion,
 * and the details of one video with its jobs and clips. Rows are seeded with raw SQL in the order
 * video, job, clip, as each later row names the ids of the earlier ones. Creation times are passed
 * in explicitly because the order of pages and the choice of the job whose status is shown depend
 * on them.
 */
#include "store/video.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp_db.hpp"

namespace {

namespace video = store::video;

// Builds SQL by joining strings without escaping, so ids and times must not contain single quotes.
// The id also yields the title and path: "v" becomes "T v" and "/v.mp4", which the JSON test
// relies on.
class Videos : public test_support::DbTest {
 protected:
  void add_video(const std::string& id, const std::string& created) {
    exec("INSERT INTO video (id, title, source_type, source_path, created_at) VALUES ('" + id + "', 'T " + id +
         "', 'file', '/" + id + ".mp4', '" + created + "')");
  }
  void add_job(const std::string& id, const std::string& video_id, const std::string& kind, const std::string& status,
               const std::string& created) {
    // Transcribe jobs store NULL; other kinds store the shared configuration text, quoted here
    // because the statement adds no quotes around it.
    std::string config = kind == "transcribe" ? "NULL" : "'" + std::string(test_support::kPipelineConfigJson) + "'";
    exec("INSERT INTO job (id, video_id, kind, pipeline_config, status, created_at) VALUES ('" + id + "', '" +
         video_id + "', '" + kind + "', " + config + ", '" + status + "', '" + created + "')");
  }
  void add_clip(const std::string& id, const std::string& video_id, const std::string& job_id) {
    exec("INSERT INTO clip (id, video_id, job_id, title, description, score) VALUES ('" + id + "', '" + video_id +
         "', '" + job_id + "', 't', 'd', 0.5)");
  }
};

TEST_F(Videos, LibraryPageCountsAndStatuses) {
  // The newest video, but it has only a transcribe job, so the page and the count both leave it
  // out. Reading it by id at the end still works.
  add_video("only-transcribed", "2024-01-05 00:00:00");
  add_job("t", "only-transcribed", "transcribe", "completed", "2024-01-05 00:00:00");
  add_video("no-clips", "2024-01-04 00:00:00");
  add_job("n", "no-clips", "get-clips", "completed", "2024-01-04 00:00:00");
  add_video("rerun", "2024-01-03 00:00:00");
  add_job("r1", "rerun", "get-clips", "completed", "2024-01-03 00:00:00");
  add_job("r2", "rerun", "rerun-get-clips", "queued", "2024-01-06 00:00:00");
  add_clip("c1", "rerun", "r1");
  add_clip("c2", "rerun", "r1");
  // Clips are counted across all jobs of a video: two from r1 and one from r2 give 3.
  add_clip("c3", "rerun", "r2");

  auto page = video::list_page(db(), 24, 0);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].video.id, "no-clips");
  EXPECT_EQ((*page)[0].clip_count, 0u);
  EXPECT_EQ((*page)[0].status, "completed");
  // Second although its job r2 is the newest of all, since the page follows the video's own time.
  // Its status is that of r2, the later of its two jobs.
  EXPECT_EQ((*page)[1].video.id, "rerun");
  EXPECT_EQ((*page)[1].clip_count, 3u);
  EXPECT_EQ((*page)[1].status, "queued");
  EXPECT_EQ(video::count(db()).value(), 2u);
  EXPECT_EQ(video::list_page(db(), 1, 1).value()[0].video.id, "rerun");
  EXPECT_TRUE(video::list_page(db(), 24, 2).value().empty());
  EXPECT_TRUE(video::list_page(db(), 0, 0).value().empty());
  EXPECT_EQ(video::get(db(), "only-transcribed").value().id, "only-transcribed");
}

TEST_F(Videos, VideosCreatedInTheSameSecondArePagedOnceEachInOneStableOrder) {
  // Page after page must neither repeat nor drop one of them, whatever index
  // the engine walks: the query itself orders equal times by id. Without the
  // newest-first index the engine sorts, and equal times keep insertion order
  // unless the query says otherwise.
  exec("DROP INDEX idx_video_created_at_id");
  // Inserted in an order that is neither ascending nor descending by id, so plain insertion order
  // cannot pass for the expected result.
  for (std::string id : {"c", "a", "e", "b", "d"}) {
    add_video(id, "2024-02-01 10:00:00");
    add_job("job-" + id, id, "get-clips", "completed", "2024-02-01 10:00:00");
  }
  add_video("older", "2024-01-01 00:00:00");
  add_job("job-older", "older", "get-clips", "completed", "2024-01-01 00:00:00");
  // Its two jobs started in the same second: the status shown is always that of the same one.
  add_job("job-z", "older", "rerun-get-clips", "queued", "2024-01-01 00:00:00");

  // Uses EXPECT and then tests the page itself, because a lambda that returns a value cannot use
  // ASSERT.
  auto ids = [&](std::uint32_t limit, std::uint32_t offset) {
    std::vector<std::string> out;
    auto page = video::list_page(db(), limit, offset);
    EXPECT_TRUE(page.has_value());
    if (page) {
      for (const auto& row : *page) out.push_back(row.video.id);
    }
    return out;
  };
  std::vector<std::string> whole = ids(24, 0);
  ASSERT_EQ(whole.size(), 6u);
  EXPECT_EQ(whole.back(), "older");
  std::vector<std::string> paged;
  // Offsets 0, 2 and 4 with a limit of two cover the six rows exactly; a repeated or dropped row
  // would make the joined pages differ from the single read.
  for (std::uint32_t offset = 0; offset < 6; offset += 2) {
    auto page = ids(2, offset);
    paged.insert(paged.end(), page.begin(), page.end());
  }
  EXPECT_EQ(paged, whole);
  // Equal times are ordered by descending id, and the earlier video follows them.
  EXPECT_EQ(whole, (std::vector<std::string>{"e", "d", "c", "b", "a", "older"}));
  // Offset 5 is the last row, "older". Of its two jobs with equal times, job-z supplies the
  // status; it has the greater id.
  EXPECT_EQ(video::list_page(db(), 1, 5).value().at(0).status, "queued");
}

TEST_F(Videos, NullColumnsWriteNullAndBadValuesFailTheRead) {
  add_video("v", "2024-01-01 00:00:00");
  auto v = video::get(db(), "v").value();
  // Compares the entire text, so key order and explicit nulls are part of the check. The
  // updated_at value is taken from the row just read, as the test does not set it.
  EXPECT_EQ(video::to_json(v).dump(),
            R"({"id":"v","title":"T v","source_type":"file","source_id":null,"source_path":"/v.mp4",)"
            R"("local_path":null,"duration_secs":null,"width":null,"height":null,"fps":null,)"
            R"("file_size_bytes":null,"thumbnail_path":null,"created_at":"2024-01-01 00:00:00",)"
            R"("updated_at":")" + v.updated_at + R"(","media_kind":"video"})");
  exec("UPDATE video SET duration_secs = 12, fps = 30");
  EXPECT_EQ(video::get(db(), "v")->duration_secs, 12.0);  // integers read as floats
  // Each update breaks one column: 4294967296 is one more than 32 unsigned bits can hold, -1 is
  // below zero, 'tall' is text in a numeric column, and x'41' is a blob where text is expected.
  struct Case {
    const char* update;
  } cases[] = {{"UPDATE video SET width = 4294967296"}, {"UPDATE video SET width = -1"},
               {"UPDATE video SET height = 'tall'"}, {"UPDATE video SET title = x'41'"}};
  for (const auto& c : cases) {
    // Undoing each change keeps the cases independent; otherwise the first bad width would make
    // every later read fail as well.
    exec("SAVEPOINT s");
    exec(c.update);
    auto read = video::get(db(), "v");
    ASSERT_FALSE(read.has_value()) << c.update;
    EXPECT_EQ(read.error().kind, error::ErrorKind::Db);
    // ROLLBACK TO undoes the change but leaves the savepoint open, so RELEASE is needed to end it.
    exec("ROLLBACK TO s; RELEASE s");
  }
}

TEST_F(Videos, MissingRowsSourceInfoAndLocalPath) {
  EXPECT_TRUE(db::is_no_rows(video::get(db(), "none").error()));
  EXPECT_TRUE(db::is_no_rows(video::source_info(db(), "none").error()));
  // Setting the path of a missing video succeeds, unlike the two reads above, so a caller cannot
  // use the result to learn whether the row exists.
  EXPECT_TRUE(video::set_local_path(db(), "none", "/x").has_value());
  add_video("v", "2024-01-01 00:00:00");
  ASSERT_TRUE(video::set_local_path(db(), "v", "/cache/proxy.mp4").has_value());
  auto source = video::source_info(db(), "v").value();
  EXPECT_EQ(source.source_type, "file");
  EXPECT_EQ(source.local_path, "/cache/proxy.mp4");
  EXPECT_FALSE(source.duration_secs.has_value());
}

TEST_F(Videos, DeleteTakesEverythingWithIt) {
  add_video("v", "2024-01-01 00:00:00");
  add_job("j", "v", "get-clips", "completed", "2024-01-01 00:00:00");
  add_clip("c", "v", "j");
  // Adds rows at different depths: the draft hangs on the clip, the timing on the job and the
  // transcript on the video, so deletion has to reach past the video's direct children.
  exec("INSERT INTO clip_draft (clip_id, draft) VALUES ('c', '{}');"
       "INSERT INTO stage_timing (id, job_id, stage, duration_ms, started_at, ended_at) VALUES ('s', 'j', 'x', 1, 'a', 'b');"
       "INSERT INTO transcript (video_id, language, duration_ms, segment_count, word_count) VALUES ('v', 'en', 1, 1, 1);");
  // An unknown id gives false as a successful result, not an error.
  EXPECT_FALSE(video::remove(db(), "none").value());
  EXPECT_TRUE(video::remove(db(), "v").value());
  // Counts cannot be negative, so a sum of zero means each of the five tables is empty.
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM job) + (SELECT COUNT(*) FROM clip) + (SELECT COUNT(*) FROM clip_draft)"
                  " + (SELECT COUNT(*) FROM stage_timing) + (SELECT COUNT(*) FROM transcript)"),
            0);
}

TEST_F(Videos, DetailsListClipJobsNewestFirstWithTheirClips) {
  add_video("v", "2024-01-01 00:00:00");
  add_job("old", "v", "get-clips", "completed", "2024-01-01 00:00:00");
  add_job("new", "v", "rerun-get-clips", "running", "2024-01-02 00:00:00");
  // The clip belongs to the older job, which shows that a job without clips is still listed and
  // that clips stay with their own job.
  add_clip("c", "v", "old");
  auto details = video::details(db(), "v").value();
  ASSERT_EQ(details.jobs.size(), 2u);
  EXPECT_EQ(details.jobs[0].job.id, "new");
  EXPECT_TRUE(details.jobs[0].clips.empty());
  EXPECT_EQ(details.jobs[1].clips.size(), 1u);
  auto json = video::to_json(details);
  EXPECT_EQ(json["jobs"][1]["clips"][0]["id"], "c");
  // The first key is "video" only if the JSON type keeps insertion order; sorted keys would put
  // "jobs" first.
  EXPECT_EQ(std::string(json.begin().key()), "video");
}

// Checks both ends of the list, where a prefix added only after each comma would miss the first
// column.
TEST(VideoColumns, AliasPrefixesEveryColumn) {
  auto aliased = video::columns_with_alias("v");
  EXPECT_TRUE(aliased.starts_with("v.id, v.title, v.source_type, "));
  EXPECT_TRUE(aliased.ends_with("v.updated_at, v.media_kind"));
}

}  // namespace
