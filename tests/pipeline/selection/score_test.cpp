/*
 * Checks the path from a judge's answer to stored clip rows, first as plain functions and then as
 * the whole stage. A clip's transcript text goes to the judge, the answer becomes a score,
 * loudness is blended in, overlapping clips are dropped and the rest become rows. The stage tests
 * run this against a database, artifact files and a scripted model server, so a transcript and a
 * plan or candidates must be stored before the run.
 */
#include "pipeline/score/stage.hpp"

#include <gtest/gtest.h>

#include "pipeline/peaks.hpp"
#include "selection_support.hpp"
#include "store/job.hpp"

namespace {

namespace score = pipeline::score;
using pipeline::edit::EditedClip;
using score::ScoredClip;
using selection_test::Segment;
using selection_test::Transcript;
using Ranges = std::vector<domain::time_range::TimeRange>;

EditedClip clip(Ranges segments, std::string title = "t") {
  EditedClip c;
  c.segments = std::move(segments);
  c.title = std::move(title);
  return c;
}

// An answer counts when it is JSON holding one number, either under "score" or alone in an array,
// and it is then clamped to 0..1. The other answers here, such as a quoted number, a repeated key,
// a code fence or two array items, give the neutral 0.5.
TEST(Judge, AnswersTextAndSchema) {
  const std::pair<std::string_view, float> answers[] = {
      {R"({"score": 1.7})", 1.0f},   {R"({"score": -0.2})", 0.0f},      {R"({"score": 1})", 1.0f},
      {R"({"score":0.8,"why":"x"})", 0.8f}, {"[0.42]", 0.42f},          {" \n{\"score\":0.3}\r\n", 0.3f},
      {R"({"score": "0.8"})", 0.5f}, {"```json\n{\"score\":0.9}\n```", 0.5f}, {R"({"rating": 0.9})", 0.5f},
      {R"({"score":0.1,"score":0.2})", 0.5f}, {"[0.4, 0.5]", 0.5f},   {"Score: 0.9", 0.5f},
      {R"({"score":null})", 0.5f},
  };
  for (const auto& [answer, expected] : answers) EXPECT_FLOAT_EQ(score::parse_score(answer), expected) << answer;

  EXPECT_EQ(score::score_schema().dump(),
            R"({"additionalProperties":false,"properties":{"score":{"maximum":1,"minimum":0,"type":"number"}},)"
            R"("required":["score"],"type":"object"})");
  EXPECT_TRUE(score::judge_prompt().starts_with(
      "You are an expert short-form video editor judging finished vertical clips for viral potential.\n"));
  EXPECT_TRUE(score::judge_prompt().ends_with(
      "- below 0.40: weak\nRespond with JSON only: an object with a \"score\" number between 0 and 1. Do not inflate."));

  // Ranges are read in plan order, not time order, and a segment is repeated for each range it
  // touches. "three" therefore comes back at the end for [2500, 3000), after "four".
  Transcript t{"english",
               {Segment{" one ", 0, 1000, {}}, Segment{"  ", 1000, 2000, {}}, Segment{"three", 2000, 3000, {}},
                Segment{"four", 3000, 4000, {}}}};
  // [500, 2500) takes one (straddling), the blank two, three; [3000, 3500) only four (three ends at 3000).
  EXPECT_EQ(score::clip_text(t, clip({{500, 2500}, {3000, 3500}, {2500, 3000}}, "  Big news ")),
            "Clip title: Big news\nClip transcript:\none three four three");
}

TEST(Ranking, LoudnessBlendOverlapAndKeepTables) {
  // Joins the titles in ranked order, so one string checks both the order and which clips were
  // kept.
  const auto titles = [](const std::vector<ScoredClip>& clips) {
    std::string out;
    for (const auto& c : clips) out += c.clip.title;
    return out;
  };
  // Without peaks: judge order, equal scores keep their order.
  std::vector<ScoredClip> judged{{clip({{0, 10000}}, "a"), 0.4f},
                                 {clip({{20000, 30000}}, "b"), 0.9f},
                                 {clip({{40000, 50000}}, "c"), 0.4f}};
  EXPECT_EQ(titles(score::rank_clips(judged, {10, 0.5f}, std::nullopt)), "bac");

  // Peaks of 100 ms frames: 0.2 in the first second, 0.8 in the second, none after 2.5 s.
  score::PeaksView view{std::vector<float>(25, 0.2f), 100};
  std::fill(view.peaks.begin() + 10, view.peaks.begin() + 20, 0.8f);
  // All four judge scores are equal, so only loudness can separate the clips.
  std::vector<ScoredClip> loud{{clip({{0, 1000}}, "quiet"), 0.5f},
                               {clip({{1000, 2000}}, "loud"), 0.5f},
                               {clip({{3000, 4000}}, "beyond"), 0.5f},
                               {clip({}, "empty"), 0.5f}};
  const auto loudness = score::clip_loudness(loud, view);
  ASSERT_TRUE(loudness[0] && loudness[1]);
  EXPECT_FLOAT_EQ(*loudness[0], 0.2f);
  EXPECT_FLOAT_EQ(*loudness[1], 0.8f);
  // A clip without measurable loudness, past the last frame or with no ranges, has no value
  // instead of zero. Zero would rank it as the quietest clip.
  EXPECT_FALSE(loudness[2]);
  EXPECT_FALSE(loudness[3]);
  const auto ranked = score::rank_clips(loud, {10, 0.5f}, view);
  ASSERT_EQ(ranked.size(), 4u);
  EXPECT_EQ(ranked[0].clip.title, "loud");
  // The judge's part is 0.7 × 0.5 = 0.35. Loudness adds up to 0.3, scaled between the quietest and
  // loudest measured clip: 0.8 gets the full 0.3, 0.2 gets nothing, and a clip without a value
  // gets 0.15.
  EXPECT_FLOAT_EQ(ranked[0].score, 0.35f + 0.3f);
  EXPECT_FLOAT_EQ(ranked[1].score, 0.35f + 0.15f);  // beyond the peaks: the middle bonus
  EXPECT_EQ(ranked[3].clip.title, "quiet");
  EXPECT_FLOAT_EQ(ranked[3].score, 0.35f);
  // Equal levels: everyone gets 0.15.
  const auto same = score::rank_clips({{clip({{0, 500}}), 0.2f}, {clip({{500, 1000}}), 1.0f}}, {10, 0.5f}, view);
  // Both clips lie in the 0.2 stretch, so there is no spread to scale by. The better judged clip
  // gets 0.7 × 1.0 + 0.15 = 0.85.
  EXPECT_FLOAT_EQ(same[0].score, 0.85f);
  EXPECT_FLOAT_EQ(same[1].score, 0.7f * 0.2f + 0.15f);

  // Overlap: 20/40 = 0.5 is kept; 25/35 drops the lower one.
  EXPECT_EQ(titles(score::rank_clips({{clip({{0, 30000}}, "a"), 0.9f}, {clip({{10000, 40000}}, "b"), 0.8f}},
                                     {10, 0.5f}, std::nullopt)),
            "ab");
  // Overlap is the shared time divided by the joint span. Here 5000 to 30000 is shared out of 0 to
  // 35000, about 0.71, which is over the 0.5 limit. The higher score survives although it is
  // listed second.
  EXPECT_EQ(titles(score::rank_clips({{clip({{0, 30000}}, "a"), 0.8f}, {clip({{5000, 35000}}, "b"), 0.9f}},
                                     {10, 0.5f}, std::nullopt)),
            "b");
  // A plan whose ranges are out of order spans from its smallest start to its largest end.
  EXPECT_EQ(score::clip_span(clip({{50000, 60000}, {10000, 20000}})), (std::pair<std::int64_t, std::int64_t>{10000, 60000}));

  // The clips are 5 s long and start 10 s apart, so none overlap and only the limit of 5 cuts the
  // list. Scores rise with the letter, which leaves l down to h.
  std::vector<ScoredClip> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back({clip({{i * 10000, i * 10000 + 5000}}, std::string(1, 'a' + i)), i / 12.0f});
  EXPECT_EQ(titles(score::rank_clips(twelve, {5, 0.5f}, std::nullopt)), "lkjih");

  // A given maximum wins over the duration and is held to 1..100, so 0 gives 1 and 250 gives 100.
  // Otherwise the rows fit one clip per 150 s, rounded and held to 5..30: 1125 s is 7.5 and gives
  // 8, while 600 s is 4 and is raised to 5. A missing or zero duration gives 30.
  const std::tuple<std::optional<std::uint32_t>, std::optional<double>, std::size_t> keeps[] = {
      {0, 600, 1},  {250, 600, 100},          {7, std::nullopt, 7}, {std::nullopt, std::nullopt, 30},
      {std::nullopt, 0, 30}, {std::nullopt, 600, 5}, {std::nullopt, 375, 5},  {std::nullopt, 3000, 20},
      {std::nullopt, 4575, 30}, {std::nullopt, 1e300, 30}, {std::nullopt, 1125, 8},
  };
  for (const auto& [max_clips, duration, expected] : keeps)
    EXPECT_EQ(score::keep_count(max_clips, duration), expected) << duration.value_or(-1);
}

TEST(ScoreRows, PlainPlanAndRows) {
  // Each candidate becomes a clip with one range and default decisions. The range is copied
  // unchecked, so even one that ends before it starts passes through unchanged.
  auto plan = score::plain_edit_plan({{5000, 4000, "A", "why"}});
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].segments, (Ranges{{5000, 4000}}));
  EXPECT_EQ(plan[0].decisions, store::clip::EditDecisions{});
  EXPECT_EQ(json::record::write(plan[0].decisions).value(),
            R"({"music_asset_id":null,"color_effect":"","sfx":false,"broll":[],"emphasis_ms":[]})");

  const auto rows = score::clip_rows(
      {{clip({{50000, 60000}, {10000, 20000}}, "out of order"), 0.625f}, {clip({}, "none"), 0.1f}}, "v", "j");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].start_ms, 10000);
  EXPECT_EQ(rows[0].end_ms, 60000);
  EXPECT_FLOAT_EQ(rows[0].score, 0.625f);
  EXPECT_EQ(rows[0].status, "detected");
  EXPECT_EQ(rows[0].video_id, "v");
  EXPECT_EQ(rows[0].job_id, "j");
  // The row builder leaves the id empty; stored rows have one.
  EXPECT_TRUE(rows[0].id.empty());
  EXPECT_FALSE(rows[0].hook || rows[0].output_path || rows[0].quality);
  // A clip without ranges still gets a row, with a span of 0 to 0.
  EXPECT_EQ(rows[1].start_ms, 0);
  EXPECT_EQ(rows[1].end_ms, 0);
}

class ScoreStage : public selection_test::CloudStageTest {
 protected:
  store::job::Job job;

  void SetUp() override {
    CloudStageTest::SetUp();
    auto created = store::job::create_with_video(
        db(), test_support::file_job_input("Talk", test_support::static_config(false)));  // 600 s: keeps 5
    ASSERT_TRUE(created.has_value());
    job = *created;
    Transcript t{"english", {}};
    for (int k = 0; k < 10; ++k) t.segments.push_back(Segment{fmt::format("line {}", k), 10000 * k, 10000 * k + 9500, {}});
    save_transcript(job.video_id, t);
  }
  error::Result<void> run() {
    domain::pipeline_config::DetectionConfig detection{"talk", {15, 60}, "", std::nullopt};
    return score::run_score_stage(db(), job.video_id, job.id, detection, selection_test::cloud_model(), slot, {});
  }
  std::vector<store::clip::Clip> rows() { return store::clip::list_for_job(db(), job.id).value(); }
};

// The judge scores a clip by the first line of its transcript.
selection_test::Answer judge() {
  return [](const selection_test::Request& r) {
    if (r.user.find("line 0") != std::string::npos) return selection_test::answer(R"({"score":0.3})");
    if (r.user.find("line 3") != std::string::npos) return selection_test::answer(R"({"score":0.9})");
    if (r.user.find("line 6") != std::string::npos) return selection_test::rate_limited();
    return selection_test::answer("no idea");
  };
}

TEST_F(ScoreStage, PlanJudgedRankedAndStored) {
  serve(judge());
  std::vector<EditedClip> plan{clip({{0, 9500}}, "zero"), clip({{30000, 39500}}, "three"),
                               clip({{60000, 69500}}, "six"), clip({{90000, 99500}}, "nine")};
  plan[1].decisions.color_effect = "warm";
  ASSERT_TRUE(pipeline::edit::write_edit_plan(job.video_id, job.id, plan).has_value());
  // The candidate list is empty, so four stored rows show that the edit plan is used when both
  // artifacts exist.
  ASSERT_TRUE(pipeline::detect::write_candidates(job.video_id, job.id, {}).has_value());
  testing::internal::CaptureStderr();
  const auto ran = run();
  const auto log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran.has_value()) << ran.error().text;
  // Only the rate-limited "six" counts as unanswered. "nine" did get an answer, which merely could
  // not be read as a score.
  EXPECT_NE(log.find("[score] 1/4 clips scored neutral \u2014 the judge didn't answer\n"), std::string::npos) << log;
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0].title, "three");
  EXPECT_FLOAT_EQ(stored[0].score, 0.9f);
  EXPECT_EQ(stored[0].edit.color_effect, "warm");
  // "six" (neutral) and "nine" (unreadable answer) both score 0.5; rows of
  // equal score list in id order.
  EXPECT_FLOAT_EQ(stored[1].score, 0.5f);
  EXPECT_FLOAT_EQ(stored[2].score, 0.5f);
  EXPECT_NE(stored[1].title, stored[2].title);
  EXPECT_EQ(stored[3].title, "zero");
  EXPECT_FLOAT_EQ(stored[3].score, 0.3f);
  for (const auto& r : requests()) EXPECT_EQ(r.run_tag, "brolvek-score-" + job.id);
}

TEST_F(ScoreStage, CandidatesWhenNoPlanAndFailuresKeepTheRows) {
  serve(judge());
  ASSERT_FALSE(run().has_value());  // neither artifact
  EXPECT_EQ(run().error(), error::score("no edit plan and no candidate artifact \u2014 run detect first"));
  ASSERT_TRUE(pipeline::detect::write_candidates(job.video_id, job.id, {{30000, 50000, "moment", "why"}}).has_value());
  ASSERT_TRUE(run().has_value());
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].description, "why");
  // Candidates carry no edit decisions, so the row has the empty default effect.
  EXPECT_EQ(stored[0].edit.color_effect, "");
  EXPECT_EQ(stored[0].segments, (Ranges{{30000, 50000}}));

  // Every judge call failing in a tolerated way fails the stage and keeps the rows.
  serve([](const selection_test::Request&) { return selection_test::rate_limited(); });
  const auto failed = run();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().llm.kind, error::LlmFailureKind::RateLimited);
  EXPECT_EQ(rows().size(), 1u);
  // The id is unchanged, so the old row is still there and was not replaced by a new one.
  EXPECT_EQ(rows()[0].id, stored[0].id);

  // An empty plan judges nothing and leaves the job without clips.
  ASSERT_TRUE(pipeline::edit::write_edit_plan(job.video_id, job.id, {}).has_value());
  // The server still refuses every call, so success here also shows that the judge's answers were
  // not needed.
  ASSERT_TRUE(run().has_value());
  EXPECT_TRUE(rows().empty());
}

}  // namespace
