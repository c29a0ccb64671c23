/*
 * Pins down the exact English wording of job notifications, including plurals, name fallbacks and
 * where long text is cut. The fixture creates a job in a test database, and a small wrapper turns
 * that job and an outcome into text to compare. An outcome without a failure means the run
 * completed. Clip counts, video names and the support address come from the database, so rows and
 * settings must be in place before a notification is built.
 */
#include "pipeline/notify.hpp"

#include <gtest/gtest.h>

#include "store/app_setting.hpp"
#include "support/job_run.hpp"

namespace {

using pipeline::notify::Failure;
using pipeline::notify::JobOutcome;
using store::job::JobKind;

// The limit includes the ellipsis: 60 letters limited to 48 keep 47 and gain the mark. Text that
// fits comes back unchanged, so 12 characters pass a limit of 12 although they take more bytes.
TEST(Ellipsize, CountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string expected;
  };
  const Case cases[] = {
      {std::string(48, 'a'), 48, std::string(48, 'a')},
      {std::string(60, 'a'), 48, std::string(47, 'a') + "\u2026"},
      {"\u00e9t\u00e9 \u00e0 Z\u00fcrich", 12, "\u00e9t\u00e9 \u00e0 Z\u00fcrich"},  // 12 characters, 16 bytes
      {"\u00e9t\u00e9 \u00e0 Z\u00fcrich", 11, "\u00e9t\u00e9 \u00e0 Z\u00fcri\u2026"},
      {"\u00e9t\u00e9 \u00e0 Z\u00fcrich", 6, "\u00e9t\u00e9 \u00e0\u2026"},
      {"", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pipeline::notify::ellipsize(c.text, c.n), c.expected) << c.text;
}

class JobNotification : public test_support::JobRunTest {
 protected:
  // The index restarts at 0, so a second call for the same job would repeat its clip ids.
  void add_clips(const store::job::Job& job, int count) {
    for (int i = 0; i < count; ++i) {
      exec(fmt::format("INSERT INTO clip (id, video_id, job_id) VALUES ('{}-c{}', '{}', '{}')", job.id, i,
                       job.video_id, job.id));
    }
  }
  // The kind comes from the caller, not from the job, so one job can be worded as different kinds
  // of run.
  pipeline::notify::Notification note(const store::job::Job& job, const JobOutcome& outcome,
                                      JobKind kind = JobKind::GetClips) {
    return pipeline::notify::job_notification(db(), job.video_id, job.id, kind, outcome, i18n::Locale::En);
  }
};

TEST_F(JobNotification, CompletedRunsCountTheirClips) {
  struct Case {
    int clips;
    JobKind kind;
    std::string title, body;
  };
  const Case cases[] = {
      {3, JobKind::GetClips, "Your clips are ready", "Brolvek made 3 clips from \u201cTalk\u201d."},
      {1, JobKind::GetClips, "Your clips are ready", "Brolvek made 1 clip from \u201cTalk\u201d."},
      {0, JobKind::RerunGetClips, "Your new clips are ready",
       "Brolvek finished \u201cTalk\u201d but didn\u2019t find any clips worth cutting."},
      {2, JobKind::Transcribe, "Your transcript is ready", "Brolvek transcribed \u201cTalk\u201d."},
  };
  for (const auto& c : cases) {
    // A fresh job per case keeps earlier clips out of the count.
    auto job = create();
    add_clips(job, c.clips);
    auto n = note(job, JobOutcome{}, c.kind);
    EXPECT_EQ(n.title, c.title);
    EXPECT_EQ(n.body, c.body);
  }
}

TEST_F(JobNotification, VideoNameFallsBackToYourVideo) {
  auto blank = create(false, "   \t ");
  EXPECT_EQ(note(blank, JobOutcome{}).body,
            "Brolvek finished your video but didn\u2019t find any clips worth cutting.");
  auto gone = create();
  // The job still carries the video id after the row is gone, so the lookup must tolerate finding
  // nothing.
  exec("DELETE FROM video WHERE id = '" + gone.video_id + "'");
  EXPECT_EQ(note(gone, JobOutcome{}).body, "Brolvek finished your video but didn\u2019t find any clips worth cutting.");
  // Trimming has to precede cutting, or the two leading spaces would use up part of the 48
  // characters.
  auto long_title = create(false, "  " + std::string(60, 'x') + "  ");
  EXPECT_EQ(note(long_title, JobOutcome{}).body,
            "Brolvek finished \u201c" + std::string(47, 'x') + "\u2026\u201d but didn\u2019t find any clips worth cutting.");
}

TEST_F(JobNotification, FailureNamesTheStageAndCutsTheMessage) {
  auto job = create();
  const std::string long_text(200, 'm');
  const error::UserMessage plain{i18n::with(i18n::msg("no.such.key"), "x", 1), false};
  // A message without a catalogue entry reads as its key.
  auto n = note(job, JobOutcome{Failure{"transcribe", error::UserMessage{i18n::msg("  " + long_text + " "), false}}});
  EXPECT_EQ(n.title, "Clip generation failed");
  // The message is trimmed, then limited to 140 characters: 139 letters and the ellipsis.
  EXPECT_EQ(n.body,
            "Brolvek stopped working on \u201cTalk\u201d at \u201cTranscribing speech\u201d. " + std::string(139, 'm') +
                "\u2026");
  // An unknown stage is named by its id; the support flag adds the address.
  auto flagged = note(job, JobOutcome{Failure{"mystery", error::UserMessage{i18n::msg("short"), true}}},
                      JobKind::Transcribe);
  EXPECT_EQ(flagged.title, "Transcription failed");
  EXPECT_EQ(flagged.body,
            "Brolvek stopped working on \u201cTalk\u201d at \u201cmystery\u201d. short If this keeps happening, "
            "contact support (support@brolvek.app).");
  // Has to follow the check above, which expects the default address while no setting is stored.
  ASSERT_TRUE(store::app_setting::set(db(), pipeline::notify::kSupportEmailSetting, "help@example.org").has_value());
  EXPECT_NE(note(job, JobOutcome{Failure{"render", error::UserMessage{i18n::msg("short"), true}}}, JobKind::RerunGetClips)
                .body.find("(help@example.org)."),
            std::string::npos);
  EXPECT_EQ(note(job, JobOutcome{Failure{"render", plain}}, JobKind::RerunGetClips).title, "Rerun failed");
}

TEST_F(JobNotification, SinkReceivesOneNotification) {
  auto job = create();
  std::vector<std::pair<std::string, std::string>> shown;
  // The vector is read right after the call, so delivery must be finished when the function
  // returns.
  pipeline::notify::notify_job_finished([&](const std::string& t, const std::string& b) { shown.emplace_back(t, b); },
                                        db(), job.video_id, job.id, JobKind::GetClips, JobOutcome{});
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "Your clips are ready");
}

}  // namespace
