/*
 * Checks which stages each job kind gets and how the stage list and timestamps are written out. A
 * small JSON document is read into a config, stages_for_job turns the job kind and that config
 * into a list or an error, and the list is flattened to comma-joined ids so that one string
 * comparison covers both membership and order. The timestamp test stands apart and changes the
 * process's time zone while it runs.
 */
#include "pipeline/pipeline.hpp"

#include <gtest/gtest.h>

#include "json/record.hpp"

namespace {

using domain::pipeline_config::PipelineConfig;
using store::job::JobKind;

// Goes through the JSON reader rather than setting fields, so the cases use the spellings a stored
// config would have. The arguments are pasted in unescaped and must not contain quotes or
// backslashes.
PipelineConfig config(const std::string& ratio, const std::string& mode, bool editing, const std::string& quality) {
  auto read = json::record::read<PipelineConfig>(
      R"({"range":[0,60],"detection":{"genre":"talk","clip_length":[15,60],"prompt":""},"captions":{},)"
      R"("layout":{"ratio":")" + ratio + R"(","mode":")" + mode + R"(","quality":")" + quality + R"("},)"
      R"("editing_style":{"enabled":)" + (editing ? std::string("true") : std::string("false")) + "}}");
  EXPECT_TRUE(read.has_value()) << read.error().text;
  // A failed read is already reported above; the default config merely lets the caller carry on.
  return read.value_or(PipelineConfig{});
}

std::string ids(const std::vector<pipeline::StageDef>& stages) {
  std::string out;
  for (const auto& s : stages) out += (out.empty() ? "" : ",") + std::string(s.id);
  return out;
}

TEST(StagesForJob, ClipJobListsFollowTheConfiguration) {
  const std::string all =
      "source_prep,extract_audio,peaks,transcribe,diarize,detect,edit,score,shots,faces,active_speaker,fetch_master,"
      "render,cleanup";
  const std::string fewest = "source_prep,extract_audio,peaks,transcribe,diarize,detect,score,render,cleanup";
  struct Case {
    PipelineConfig cfg;
    std::string expected;
  };
  // Each switch shows up as its own stages: editing adds "edit" before "score", and "full_hd" adds
  // "fetch_master" before "render". "Fit" and "fit" both drop the four stages from "shots" to
  // "active_speaker", whereas "STATIC" keeps them, unlike "static".
  const Case cases[] = {
      {config("9:16", "follow", true, "full_hd"), all},
      {config("9:16", "static", false, "hd"), fewest},
      {config("9:16", "Fit", false, "hd"), fewest},
      // "none" drops the face stages whatever the mode says.
      {config("none", "follow", false, "hd"), fewest},
      // An unknown mode counts as following the speaker.
      {config("9:16", "Whatever", false, "hd"),
       "source_prep,extract_audio,peaks,transcribe,diarize,detect,score,shots,faces,active_speaker,render,cleanup"},
      {config("9:16", "STATIC", true, "hd"),
       "source_prep,extract_audio,peaks,transcribe,diarize,detect,edit,score,shots,faces,active_speaker,render,cleanup"},
      {config("9:16", "fit", true, "full_hd"),
       "source_prep,extract_audio,peaks,transcribe,diarize,detect,edit,score,fetch_master,render,cleanup"},
  };
  for (const auto& c : cases) {
    // A rerun must get the same list as a first run.
    for (auto kind : {JobKind::GetClips, JobKind::RerunGetClips}) {
      auto stages = pipeline::stages_for_job(kind, c.cfg);
      ASSERT_TRUE(stages.has_value());
      EXPECT_EQ(ids(*stages), c.expected) << c.cfg.layout.mode;
    }
  }
}

TEST(StagesForJob, TranscriptionsIgnoreAnyConfigAndClipJobsNeedOne) {
  for (const auto& cfg : {std::optional<PipelineConfig>{}, std::optional(config("9:16", "follow", true, "full_hd"))}) {
    auto stages = pipeline::stages_for_job(JobKind::Transcribe, cfg);
    ASSERT_TRUE(stages.has_value());
    EXPECT_EQ(ids(*stages), "fetch_media,extract_audio,transcribe,diarize,cleanup");
  }
  auto first = pipeline::stages_for_job(JobKind::GetClips, std::nullopt);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), error::internal("get-clips job has no pipeline config"));
  auto rerun = pipeline::stages_for_job(JobKind::RerunGetClips, std::nullopt);
  ASSERT_FALSE(rerun.has_value());
  EXPECT_EQ(rerun.error(), error::internal("rerun-get-clips job has no pipeline config"));
}

TEST(StageTables, IdsShareLabelsAcrossTables) {
  for (const auto& t : pipeline::TRANSCRIBE_STAGES) {
    // Ids found in only one table are passed over; only shared ones must agree on their label.
    for (const auto& s : pipeline::STAGES) {
      if (s.id == t.id) {
        EXPECT_EQ(s.label, t.label) << s.id;
      }
    }
  }
  EXPECT_EQ(pipeline::stage_label("fetch_media"), "Preparing media");
}

TEST(StageInfo, WrittenAsIdAndLabelInListOrder) {
  auto stages = pipeline::stages_for_job(JobKind::Transcribe, std::nullopt);
  ASSERT_TRUE(stages.has_value());
  auto json = pipeline::to_json(pipeline::collect_stages(*stages));
  ASSERT_EQ(json.size(), 5u);
  EXPECT_EQ(json[0].dump(), R"({"id":"fetch_media","label":"Preparing media"})");
  EXPECT_EQ(json[4].dump(), R"({"id":"cleanup","label":"Cleaning up"})");
}

TEST(Timestamp, UtcWithMilliseconds) {
  // A zone five and a half hours off UTC, so a local time could not pass.
  setenv("TZ", "XYZ-5:30", 1);
  tzset();
  const auto now = pipeline::timestamp_now();
  // Ten characters of date, a separator, eight of time, a dot and three digits make 23. Stopping
  // here on another length protects the fixed positions read below.
  ASSERT_EQ(now.size(), 23u);
  std::time_t t = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char hour[3];
  std::strftime(hour, sizeof hour, "%H", &utc);
  // The hour may have just turned; either side of the turn is UTC, never local.
  const int h = std::stoi(now.substr(11, 2));
  // This clock is read after the timestamp, so it can only be ahead: 23 against 00 passes through
  // (23 + 1) % 24 = 0.
  const int expected = std::stoi(hour);
  EXPECT_TRUE(h == expected || (h + 1) % 24 == expected) << now;
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[19], '.');
  unsetenv("TZ");
  tzset();
}

}  // namespace
