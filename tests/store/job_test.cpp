/*
 * Follows a job through the store: creation together with its video, status changes, lookups,
 * artifacts, deletion and the JSON form. The first fixture inserts rows by SQL so that a job can
 * start in any status; the second creates jobs through the store and uses SQL afterwards to set
 * ages or damage a column. Most checks read the row back, by the store or by a direct query, so
 * that what was stored is tested as well as what was returned.
 */
#include "store/job.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "json/record.hpp"
#include "support/temp_db.hpp"

namespace {

class JobStore : public test_support::DbTest {
 protected:
  // Calls within a test share the video 'v': OR IGNORE lets the second and later calls pass over
  // the video that is already there. The id and status are pasted into the SQL, so they must not
  // contain quotes.
  void add_job(const std::string& id, const std::string& status) {
    exec("INSERT OR IGNORE INTO video (id, title, source_type, source_path) VALUES ('v', 'V', 'file', '/v.mp4');"
         "INSERT INTO job (id, video_id, pipeline_config, status) VALUES ('" + id + "', 'v', '{}', '" + status + "');");
  }
  // A missing row or a failed query gives "?", which matches no status and so shows up as a failed
  // comparison.
  std::string status_of(const std::string& id) {
    auto conn = db().lock();
    return conn.query_one("SELECT status FROM job WHERE id = ?1", [](const db::Statement& r) { return r.text(0); }, id)
        .value_or("?");
  }
};

TEST_F(JobStore, PauseRunningAfterACrashPausesOnlyRunningJobs) {
  // Rows as a process that died mid-run leaves them.
  add_job("r1", "running");
  add_job("r2", "running");
  add_job("q", "queued");
  add_job("c", "completed");
  auto paused = store::job::pause_running(db());
  ASSERT_TRUE(paused.has_value());
  EXPECT_EQ(*paused, 2u);
  EXPECT_EQ(status_of("r1"), "paused");
  EXPECT_EQ(status_of("r2"), "paused");
  EXPECT_EQ(status_of("q"), "queued");
  EXPECT_EQ(status_of("c"), "completed");
  // The first call left no job running, so a repeat finds nothing to change and reports 0 instead
  // of an error.
  EXPECT_EQ(store::job::pause_running(db()).value(), 0u);
}

TEST_F(JobStore, ReconcileLogsTheCountOnlyWhenJobsWerePaused) {
  add_job("r1", "running");
  add_job("r2", "running");
  // The function's result is visible here only as its log line, so stderr is captured. Each
  // capture has to be ended by GetCapturedStderr before another can start.
  testing::internal::CaptureStderr();
  store::job::reconcile_interrupted(db());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "startup: flagged 2 interrupted job(s) for resume\n");
  testing::internal::CaptureStderr();
  store::job::reconcile_interrupted(db());
  // Both jobs are paused by now, so the count is 0 and the line is left out altogether.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace

namespace {

using store::job::CreateJobInput;
using store::job::CreateTranscriptionInput;
using store::job::JobKind;
using store::job::JobScope;
using Json = nlohmann::ordered_json;

using domain::pipeline_config::PipelineConfig;

// value() throws if the shared text no longer reads as a configuration, which ends the calling
// test at once.
PipelineConfig config() { return json::record::read<PipelineConfig>(test_support::kPipelineConfigJson).value(); }

CreateJobInput file_job() {
  store::job::FileVideoSource file;
  file.path = "/videos/talk.mp4";
  file.file_name = "talk.mp4";
  file.duration_secs = 61.5;
  file.width = 1920;
  file.height = 1080;
  file.fps = 29.97;
  // Larger than 32 bits can hold (the unsigned limit is 4294967295), so a narrowed size would not
  // come back as 5000000000.
  file.file_size_bytes = 5'000'000'000ull;
  return CreateJobInput{file, config()};
}

class Jobs : public test_support::DbTest {
 protected:
  // The column is pasted into the query, so it can also be an expression such as typeof(width).
  // quote() returns the value as an SQL literal, which keeps NULL, the empty text '' and the
  // number 5000000000 apart in one string result. A missing row gives "?".
  std::string video_column(const std::string& video_id, const std::string& column) {
    auto conn = db().lock();
    return conn
        .query_one("SELECT quote(" + column + ") FROM video WHERE id = ?1",
                   [](const db::Statement& r) { return r.text(0); }, video_id)
        .value_or("?");
  }
  // Jobs made in one test can share a creation time, so tests that depend on age set the times
  // themselves.
  void set_created(const std::string& job_id, const std::string& when) {
    exec("UPDATE job SET created_at = '" + when + "' WHERE id = '" + job_id + "'");
  }
  store::job::Job create_file_job() {
    auto job = store::job::create_with_video(db(), file_job());
    EXPECT_TRUE(job.has_value());
    return *job;
  }
};

TEST_F(Jobs, CreateWithVideoStoresTheVideoAndAQueuedJob) {
  auto job = create_file_job();
  EXPECT_EQ(job.kind, JobKind::GetClips);
  EXPECT_EQ(job.status, "queued");
  EXPECT_EQ(job.progress, 0.0);
  EXPECT_TRUE(job.artifacts.empty());
  EXPECT_EQ(job.pipeline_config, config());
  EXPECT_EQ(job.id.size(), 36u);
  EXPECT_EQ(video_column(job.video_id, "source_type"), "'file'");
  EXPECT_EQ(video_column(job.video_id, "local_path"), "'/videos/talk.mp4'");
  EXPECT_EQ(video_column(job.video_id, "source_id"), "NULL");
  EXPECT_EQ(video_column(job.video_id, "file_size_bytes"), "5000000000");
  // SQLite types belong to values, not only to columns, so the stored type is checked too. The
  // inner quotes come from quote(), because typeof returns text.
  EXPECT_EQ(video_column(job.video_id, "typeof(width)"), "'integer'");
  EXPECT_EQ(video_column(job.video_id, "media_kind"), "'video'");
}

TEST_F(Jobs, LinkSourcesStoreExtractorAndThumbnailAsThePartsSay) {
  store::job::UrlVideoSource url{"https://example.com/v", "A talk", "", "", 10, 30, 1280, 720};
  auto clips = store::job::create_with_video(db(), CreateJobInput{url, config()});
  ASSERT_TRUE(clips.has_value());
  // A Get Clips link keeps an empty extractor as text; a transcription stores NULL.
  EXPECT_EQ(video_column(clips->video_id, "source_id"), "''");
  // Thumbnail and extractor are both given as empty strings, yet here the thumbnail becomes NULL
  // while the extractor stays ''. Queries that look for a missing value have to treat the two
  // columns differently.
  EXPECT_EQ(video_column(clips->video_id, "thumbnail_path"), "NULL");
  EXPECT_EQ(video_column(clips->video_id, "local_path"), "NULL");

  store::job::UrlMediaSource media{"https://example.com/a", "Audio", "", "", 12};
  auto transcription = store::job::create_transcription(db(), CreateTranscriptionInput{media});
  ASSERT_TRUE(transcription.has_value());
  EXPECT_EQ(transcription->kind, JobKind::Transcribe);
  EXPECT_FALSE(transcription->pipeline_config.has_value());
  EXPECT_EQ(video_column(transcription->video_id, "source_id"), "NULL");
  EXPECT_EQ(video_column(transcription->video_id, "thumbnail_path"), "NULL");
  EXPECT_EQ(video_column(transcription->video_id, "media_kind"), "'audio'");
}

TEST_F(Jobs, AudioFileTranscriptionStoresAudioAndNullDimensions) {
  store::job::FileMediaSource file;
  file.path = "/a/song.mp3";
  file.file_name = "song.mp3";
  // Width, height and fps are left unset on purpose: they must reach the row as NULL, not as 0.
  file.has_video = false;
  file.duration_secs = 3;
  file.file_size_bytes = 10;
  auto job = store::job::create_transcription(db(), CreateTranscriptionInput{file});
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(video_column(job->video_id, "media_kind"), "'audio'");
  EXPECT_EQ(video_column(job->video_id, "width"), "NULL");
  EXPECT_EQ(video_column(job->video_id, "fps"), "NULL");
  EXPECT_EQ(video_column(job->video_id, "source_path"), "'/a/song.mp3'");
  EXPECT_EQ(video_column(job->video_id, "local_path"), "'/a/song.mp3'");
}

TEST_F(Jobs, AFailureInsideTheCreateTransactionLeavesNeitherRow) {
  // Inject a failure at the job insert: the video inserted before it must go too.
  exec("CREATE TRIGGER refuse_job BEFORE INSERT ON job BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto job = store::job::create_with_video(db(), file_job());
  ASSERT_FALSE(job.has_value());
  EXPECT_EQ(job.error().kind, error::ErrorKind::Db);
  // RAISE(ABORT) undoes only the statement that failed and leaves the transaction open. The video
  // row is gone only because the store rolls the whole transaction back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM video"), 0);
  auto conn = db().lock();
  // Non-zero means that no transaction is open. Zero would mean the failed create had left its own
  // open, and later writes on this connection would land inside it.
  EXPECT_NE(sqlite3_get_autocommit(conn.raw()), 0);
}

TEST_F(Jobs, RerunForAnUnknownVideoFailsOnTheForeignKey) {
  auto job = store::job::create_rerun(db(), "no-such-video", config());
  ASSERT_FALSE(job.has_value());
  // The missing video is caught by the database constraint, so this also depends on foreign keys
  // being enforced on the connection; SQLite can run with them off.
  EXPECT_EQ(job.error().db.code, SQLITE_CONSTRAINT);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job"), 0);
}

TEST_F(Jobs, ConfigurationIsStoredAsItsRecordAndReadsBackWhole) {
  using domain::pipeline_config::RenderQuality;
  CreateJobInput input = file_job();
  PipelineConfig& c = input.pipeline_config;
  // Values are set in several parts of the configuration, so that one lost in writing or reading
  // shows up when whole records are compared below.
  c.range = {12.5, 90.25};
  c.detection.max_clips = 5;
  c.captions.enabled = false;
  c.branding.watermark_path = "/brand/logo.png";
  c.branding.opacity = 60;
  c.layout.quality = RenderQuality::FullHd;
  c.editing_style.music_pool = {"builtin:music/a.mp3", "3f2b"};
  c.model = {"openai", "gpt-4o-mini"};

  auto created = store::job::create_with_video(db(), input);
  ASSERT_TRUE(created.has_value()) << created.error().text;
  EXPECT_EQ(created->pipeline_config, c);
  auto read = store::job::get(db(), created->id).value();
  EXPECT_EQ(read.pipeline_config, c);
  {
    // The block ends conn's lifetime before create_rerun goes to the database again.
    auto conn = db().lock();
    auto stored = conn.query_one("SELECT pipeline_config FROM job WHERE id = ?1",
                                 [](const db::Statement& r) { return r.text(0); }, created->id);
    // The column must hold exactly the text the record writer produces, so the comparison is of
    // strings and not of parsed values.
    EXPECT_EQ(stored.value(), json::record::write(c).value());
  }

  auto rerun = store::job::create_rerun(db(), created->video_id, c);
  ASSERT_TRUE(rerun.has_value()) << rerun.error().text;
  EXPECT_EQ(store::job::get(db(), rerun->id).value().pipeline_config, c);
}

TEST_F(Jobs, AConfigurationThatCannotBeWrittenStoresNothing) {
  CreateJobInput input = file_job();
  // JSON has no form for NaN, so the configuration cannot be turned into text for the column.
  input.pipeline_config.range = {0, std::numeric_limits<double>::quiet_NaN()};
  auto created = store::job::create_with_video(db(), input);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind, error::ErrorKind::Json);
  // The rerun needs a video that exists; otherwise the foreign key could be what fails instead of
  // the configuration.
  auto first = create_file_job();
  auto rerun = store::job::create_rerun(db(), first.video_id, input.pipeline_config);
  ASSERT_FALSE(rerun.has_value());
  EXPECT_EQ(rerun.error().kind, error::ErrorKind::Json);
  auto conn = db().lock();
  // Packs both counts into one number. The good job accounts for 1 video and 1 job, so 1 * 10 + 1
  // = 11; a video left by the failed create would give 21, and a job left by the failed rerun 12.
  auto rows = conn.query_one("SELECT (SELECT COUNT(*) FROM video) * 10 + (SELECT COUNT(*) FROM job)",
                             [](const db::Statement& r) { return r.integer(0); });
  EXPECT_EQ(rows.value(), 11);
}

TEST_F(Jobs, GetOfAMissingIdIsTheNoRowsFailure) {
  auto job = store::job::get(db(), "missing");
  ASSERT_FALSE(job.has_value());
  // Callers can tell a missing job from other database failures by this test, with no need to
  // compare message text.
  EXPECT_TRUE(db::is_no_rows(job.error()));
}

TEST_F(Jobs, RowDecodingFailures) {
  auto job = create_file_job();
  // A null text means that only the kind is compared. The columns in the messages count characters
  // of the stored JSON: in {"range":[0,60]} the 16th is the closing brace, where the object ends
  // without detection, and in the longer text the 111th is the last digit of 916.
  struct Case {
    const char* update;
    error::ErrorKind kind;
    const char* text;
    bool still_a_clip_job = true;  // so the clip-job lists meet the row too
  } cases[] = {
      {"UPDATE job SET kind = 'GET-CLIPS'", error::ErrorKind::Internal, "unknown job kind: GET-CLIPS", false},
      {"UPDATE job SET pipeline_config = 'not json'", error::ErrorKind::Json, nullptr},
      // Stored by an older build, or edited by hand: it parses but no longer reads as a configuration.
      {"UPDATE job SET pipeline_config = '{\"range\":[0,60]}'", error::ErrorKind::Json,
       "missing field `detection` at line 1 column 16"},
      {"UPDATE job SET pipeline_config = '{\"range\":[0,60],\"detection\":{\"genre\":\"t\",\"clip_length\":[15,60],\"prompt\":\"\"},\"captions\":{},\"layout\":{\"ratio\":916,\"mode\":\"face\"}}'",
       error::ErrorKind::Json, "invalid type: integer `916`, expected a string at line 1 column 111"},
      {"UPDATE job SET progress = 'half'", error::ErrorKind::Db, nullptr},
  };
  for (const auto& c : cases) {
    // The savepoint lets every case start from the same good row. Check constraints are ignored
    // meanwhile, so that a value the schema might refuse can still be stored.
    exec("SAVEPOINT s; PRAGMA ignore_check_constraints = ON;");
    exec(c.update);
    auto read = store::job::get(db(), job.id);
    ASSERT_FALSE(read.has_value()) << c.update;
    EXPECT_EQ(read.error().kind, c.kind) << c.update;
    if (c.text) {
      EXPECT_EQ(read.error().text, c.text);
    }
    if (c.still_a_clip_job) {
      // The lists fail as a whole rather than leave the job out.
      EXPECT_FALSE(store::job::list_clip_jobs(db(), job.video_id).has_value()) << c.update;
      EXPECT_FALSE(store::job::latest_clip_job(db(), job.video_id).has_value()) << c.update;
    }
    // ROLLBACK TO undoes the update but keeps the savepoint open; RELEASE then closes it, so that
    // savepoints do not pile up over the cases.
    exec("ROLLBACK TO s; RELEASE s; PRAGMA ignore_check_constraints = OFF;");
  }
  // Artifacts are read more leniently than the columns above: a number where a path belongs gives
  // an empty map, and the job still loads.
  exec("UPDATE job SET artifacts = '{\"a\": 1}'");
  auto lenient = store::job::get(db(), job.id);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_TRUE(lenient->artifacts.empty());
}

TEST_F(Jobs, LatestActiveAndLatestClipJobPickByStatusKindAndAge) {
  auto first = create_file_job();
  auto rerun = store::job::create_rerun(db(), first.video_id, config()).value();
  store::job::FileMediaSource file{"/t.mp4", "t.mp4", true, 1, 1, {}, {}, {}};
  auto transcription = store::job::create_transcription(db(), CreateTranscriptionInput{file}).value();
  // Ages rise from first to rerun to transcription, so each lookup below shows whether age, status
  // or kind decided the pick.
  set_created(first.id, "2024-01-01 00:00:00");
  set_created(rerun.id, "2024-01-02 00:00:00");
  set_created(transcription.id, "2024-01-03 00:00:00");

  // All three jobs are still queued, which does not count as active. The outer value is the
  // successful query and the inner one is empty because nothing matched.
  EXPECT_FALSE(store::job::latest_active(db(), std::nullopt).value().has_value());
  ASSERT_TRUE(store::job::mark_completed(db(), first.id).has_value());
  ASSERT_TRUE(store::job::mark_failed(db(), rerun.id, "boom").has_value());  // newer but failed: passed over
  EXPECT_EQ(store::job::latest_active(db(), JobScope::Clips).value()->id, first.id);
  EXPECT_EQ(store::job::latest_clip_job(db(), first.video_id).value()->id, rerun.id);  // any status

  ASSERT_TRUE(store::job::mark_running(db(), transcription.id, "transcribe", 0.4).has_value());
  // A running job counts as active just as the completed one did, and without a scope the newest
  // of them wins. With the clips scope the transcription is passed over and the older first job is
  // returned.
  EXPECT_EQ(store::job::latest_active(db(), std::nullopt).value()->id, transcription.id);
  EXPECT_EQ(store::job::latest_active(db(), JobScope::Transcribe).value()->id, transcription.id);
  EXPECT_EQ(store::job::latest_active(db(), JobScope::Clips).value()->id, first.id);
  // The transcription's video has a job, but not one that makes clips, so the lookup succeeds with
  // an empty result.
  EXPECT_FALSE(store::job::latest_clip_job(db(), transcription.video_id).value().has_value());

  // Same second: the larger id comes first.
  set_created(rerun.id, "2024-01-01 00:00:00");
  auto listed = store::job::list_clip_jobs(db(), first.video_id).value();
  ASSERT_EQ(listed.size(), 2u);
  // The ids are generated at run time, so the expected winner is worked out here by the same text
  // comparison.
  EXPECT_EQ(listed[0].id, std::max(first.id, rerun.id));
  EXPECT_EQ(store::job::count_clip_jobs(db(), first.video_id).value(), 2);
  EXPECT_EQ(store::job::count_clip_jobs(db(), transcription.video_id).value(), 0);
  EXPECT_EQ(store::job::ids_for_video(db(), first.video_id).value().size(), 2u);
}

TEST_F(Jobs, StatusChangesKeepWhatTheyShould) {
  auto job = create_file_job();
  ASSERT_TRUE(store::job::mark_running(db(), job.id, "source_prep", 0.0).has_value());
  // An old start time makes it visible if resuming the job overwrites it.
  exec("UPDATE job SET started_at = '2020-01-01 00:00:00'");
  ASSERT_TRUE(store::job::set_progress(db(), job.id, "detect", 0.5).has_value());
  ASSERT_TRUE(store::job::mark_failed(db(), job.id, "Something broke.").has_value());
  auto failed = store::job::get(db(), job.id).value();
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.current_stage, "detect");  // progress and stage stay as they were
  EXPECT_EQ(failed.progress, 0.5);
  EXPECT_EQ(failed.error_message, "Something broke.");

  // Resumes the failed job at the stage and progress it had reached.
  ASSERT_TRUE(store::job::mark_running(db(), job.id, "detect", 0.5).has_value());
  auto resumed = store::job::get(db(), job.id).value();
  EXPECT_EQ(resumed.started_at, "2020-01-01 00:00:00");  // first start kept
  EXPECT_FALSE(resumed.error_message.has_value());        // old error gone

  ASSERT_TRUE(store::job::mark_completed(db(), job.id).has_value());
  auto completed = store::job::get(db(), job.id).value();
  // The last progress given was 0.5; marking the job completed raises it to 1.0 by itself.
  EXPECT_EQ(completed.progress, 1.0);
  EXPECT_TRUE(completed.completed_at.has_value());
  ASSERT_TRUE(store::job::mark_cancelled(db(), "unknown").has_value());  // unknown ids change nothing
}

TEST_F(Jobs, RecordArtifactKeepsOneSortedMapAndFailsForMissingJobs) {
  auto job = create_file_job();
  ASSERT_TRUE(store::job::record_artifact(db(), job.id, "shots", "v/shots-old.json").has_value());
  // Recording under a name already in the map replaces its path, so "shots-old" must be gone from
  // the stored text. "faces" is recorded last but stands first there, because the keys are sorted.
  ASSERT_TRUE(store::job::record_artifact(db(), job.id, "shots", "v/shots.json").has_value());
  ASSERT_TRUE(store::job::record_artifact(db(), job.id, "faces", "v/faces.json").has_value());
  {
    auto conn = db().lock();
    auto text = conn.query_one("SELECT artifacts FROM job", [](const db::Statement& r) { return r.text(0); });
    EXPECT_EQ(text.value(), R"({"faces":"v/faces.json","shots":"v/shots.json"})");
  }
  auto missing = store::job::record_artifact(db(), "nope", "shots", "x");
  ASSERT_FALSE(missing.has_value());
  // Unlike the status changes, which succeed for an unknown id, recording an artifact reports the
  // missing job.
  EXPECT_TRUE(db::is_no_rows(missing.error()));
}

TEST_F(Jobs, DeleteRemovesTheJobWithItsClipsDraftsAndTimings) {
  auto job = create_file_job();
  // The clip and the timing belong to the job directly, while the draft hangs on the clip, so the
  // removal has to reach two levels down.
  exec("INSERT INTO clip (id, video_id, job_id) VALUES ('c', '" + job.video_id + "', '" + job.id + "');"
       "INSERT INTO clip_draft (clip_id, draft) VALUES ('c', '{}');"
       "INSERT INTO stage_timing (id, job_id, stage, duration_ms, started_at, ended_at) VALUES ('s', '" + job.id +
       "', 'detect', 1, 'a', 'b');");
  // An unknown id is not an error here: the call succeeds and returns false to say that nothing
  // was removed.
  EXPECT_FALSE(store::job::remove(db(), "unknown").value());
  EXPECT_TRUE(store::job::remove(db(), job.id).value());
  // Counts cannot be negative, so the sum is 0 only when all three tables are empty.
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM clip) + (SELECT COUNT(*) FROM clip_draft) + "
                  "(SELECT COUNT(*) FROM stage_timing)"),
            0);
}

TEST_F(Jobs, JsonFormHasTheColumnsInOrder) {
  auto job = create_file_job();
  // The stored message has leading spaces and a second sentence about contacting support. In the
  // JSON form it becomes an object: the message is cut to "Render failed." and the second sentence
  // turns into "support":true.
  ASSERT_TRUE(store::job::mark_failed(db(), job.id, "  Render failed. If this keeps happening, contact support.").has_value());
  ASSERT_TRUE(store::job::record_artifact(db(), job.id, "transcript", "v/transcript.json").has_value());
  auto read = store::job::get(db(), job.id).value();
  // Compared as text, so key order, explicit nulls and the form 0.0 all count. The ids and times
  // differ from run to run and are taken from the job that was read.
  std::string expected = R"({"id":")" + read.id + R"(","video_id":")" + read.video_id +
                         R"(","kind":"get-clips","pipeline_config":)" + json::record::write(config()).value() +
                         R"(,"status":"failed","current_stage":null,"progress":0.0,"artifacts":{"transcript":"v/transcript.json"},)"
                         R"("error_message":{"message":"Render failed.","support":true},"notice":null,"started_at":null,"completed_at":null,)"
                         R"("created_at":")" + read.created_at + R"(","updated_at":")" + read.updated_at + R"("})";
  EXPECT_EQ(store::job::to_json(read).dump(), expected);
}

}  // namespace
