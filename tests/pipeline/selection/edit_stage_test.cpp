/*
 * Follows the edit stage from its building blocks to a full run. The prompt tests pin the
 * assembled text and the catalogue and transcript lines, and the moment tests cover which
 * candidates survive and which segments each one sees. The fixture then saves a transcript and
 * candidates, lets a test server play the model and reads back the stored plan. Candidates must be
 * saved before run(), and a job that should start without a plan gets a fresh id.
 */
#include "pipeline/edit/stage.hpp"

#include <gtest/gtest.h>

#include "selection_support.hpp"
#include "domain/prompt.hpp"
#include "store/asset.hpp"

namespace {

namespace edit = pipeline::edit;
using config::artifacts::ArtifactKind;
using config::artifacts::Gender;
using edit::Asset;
using pipeline::detect::ClipCandidate;
using selection_test::Segment;
using selection_test::Transcript;

TEST(EditPrompt, NotesAndTemplateTable) {
  const auto builtin = domain::prompt::builtin_template(domain::prompt::PromptKind::Edit);
  // The length pins the built-in template, so an edit to its wording has to be made here as well.
  EXPECT_EQ(builtin.size(), 4185u);
  edit::EditSettings settings;
  const auto plain = edit::build_prompt(settings, {}, false, {});
  EXPECT_TRUE(plain.starts_with(std::string(builtin) + "\nFirst, in \"analysis\""));
  EXPECT_NE(plain.find("never cut the payoff.\nSelect the ordered set"), std::string::npos);
  EXPECT_NE(plain.find("between 15 and 60 seconds"), std::string::npos);
  // The blank before the line break is where the optional choices attach; with music on, the song
  // text follows it directly.
  EXPECT_TRUE(plain.ends_with("emotional beats). \nRespond with JSON only, matching the provided schema."));

  // A prompt of whitespace alone counts as unset and gives the built-in template.
  settings.prompt = "  \n ";
  EXPECT_EQ(edit::build_prompt(settings, {}, false, {}), plain);
  // A custom template has every placeholder occurrence filled in, and its outer blanks are kept.
  settings.prompt = " Mine {{max_secs}} {{max_secs}} ";
  EXPECT_TRUE(edit::build_prompt(settings, {}, false, {}).starts_with(" Mine 60 60 \nFirst, in"));

  settings = {};
  const auto tagged = edit::build_prompt(settings, {}, true, {});
  const auto speaker_start = tagged.find("Each segment line is tagged");
  ASSERT_NE(speaker_start, std::string::npos);
  const auto speaker_end = tagged.find("Select the ordered set");
  EXPECT_EQ(speaker_end - speaker_start, 333u + 1);  // the text with its line break, then one more
  EXPECT_EQ(tagged.substr(speaker_end - 2, 2), "\n\n");
  // The genders are given as speaker 3, then 1, and must be printed in speaker order.
  const auto hinted = edit::build_prompt(settings, {}, true, {{3, Gender::Female}, {1, Gender::Male}});
  EXPECT_NE(hinted.find("speaker).\n Inferred speaker genders (from voice analysis, a hint only): Speaker 1 is male, "
                        "Speaker 3 is female.\nSelect the ordered set"),
            std::string::npos);

  settings.music = "AUTO";
  settings.color_effect_auto = true;
  settings.broll = true;
  const edit::PromptCatalogs catalogs{{{"s1", "Song one"}}, {{"b1", "Beach"}, {"b2", "City"}}};
  const auto all = edit::build_prompt(settings, catalogs, false, {});
  EXPECT_NE(all.find("emotional beats). Choose the single best background song for this clip based on the "
                     "descriptions below, and set \"music\" to its number:\n0. Song one\nChoose the color grade that "
                     "best fits the clip's mood and set \"color\" to its number:\n0. original\n1. vivid\n"),
            std::string::npos);
  EXPECT_NE(all.find("7. noir\nB-roll: the default is NONE"), std::string::npos);
  EXPECT_NE(all.find("to place it near):\n0. Beach\n1. City\n\nRespond with JSON only"), std::string::npos);
  // The same rule as in the plan and its schema: a trailing blank means the setting is not
  // automatic, so the model is not asked for a song.
  settings.music = "auto ";
  EXPECT_EQ(edit::build_prompt(settings, catalogs, false, {}).find("Choose the single best"), std::string::npos);
  // The three texts given by their lengths.
  const auto color_at = all.find("Choose the color grade");
  // Measured from the start of the instruction to the first numbered line, so a changed wording
  // shows up even though the text is not repeated here.
  EXPECT_EQ(all.find("0. original", color_at) - color_at, 85u);
  const auto broll_at = all.find("B-roll: the default");
  EXPECT_EQ(all.find("0. Beach", broll_at) - broll_at, 496u);
}

TEST(EditPrompt, CataloguesAndMomentTranscript) {
  Asset beach;
  beach.id = "a1";
  beach.name = "Beach";
  beach.description = "  sunny shore ";
  beach.tags = {"sea", "sand"};
  // The description is trimmed before it is joined to the name; a blank one drops the dash, and an
  // empty tag list drops the brackets.
  EXPECT_EQ(edit::catalog_entry(beach).line, "Beach \u2014 sunny shore [sea, sand]");
  beach.description = "   ";
  beach.tags.clear();
  EXPECT_EQ(edit::catalog_entry(beach).line, "Beach");

  std::vector<Asset> footage(30), images(30);
  for (int i = 0; i < 30; ++i) {
    footage[i].id = "f" + std::to_string(i);
    images[i].id = "i" + std::to_string(i);
  }
  // Footage comes first and images fill what is left: with a limit of 50, all 30 footage entries
  // and the first 20 images, i0 to i19.
  const auto entries = edit::broll_catalog(footage, images, 50);
  ASSERT_EQ(entries.size(), 50u);
  EXPECT_EQ(entries[29].id, "f29");
  EXPECT_EQ(entries[30].id, "i0");
  EXPECT_EQ(entries[49].id, "i19");
  EXPECT_EQ(edit::filter_pool(footage, {"f3", "x", "f1"}).size(), 2u);
  // The pool's order wins over the order of the ids, so f1 precedes f3; the unknown "x" is
  // ignored.
  EXPECT_EQ(edit::filter_pool(footage, {"f3", "x", "f1"})[0].id, "f1");

  // Edge cases of the time stamp: -40 ms prints as 0:00, 3725 s prints as 62:05 because minutes do
  // not roll over into hours, and 59999 ms is rounded down. The speaker list below is one shorter
  // than the segments, and the third line simply has no tag.
  Transcript t{"english", {Segment{" a ", -40, 1000, {}}, Segment{"b", 3725000, 3726000, {}}, Segment{"c", 59999, 1, {}}}};
  EXPECT_EQ(edit::moment_transcript(t, {std::nullopt, 2}, 0, 3),
            "Moment transcript segments:\n#0 [0:00] a\n#1 [62:05] [Speaker 2] b\n#2 [0:59] c\n");
}

TEST(EditMoments, SelectionAndWindowsTable) {
  const auto starts = [](const std::vector<ClipCandidate>& moments) {
    std::vector<std::int64_t> out;
    for (const auto& m : moments) out.push_back(m.start_ms);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<ClipCandidate> candidates;
    std::vector<std::int64_t> starts;
  };
  // Overlap is the shared time divided by the time covered by both. 0-60 s and 30-90 s share 30 of
  // 90, a third; 0-40 s and 0-20 s share 20 of 40, exactly 0.5, and only more than that drops the
  // shorter one. For equal lengths "earlier" means earlier in the input, which is why 5000 beats
  // 0.
  const Case cases[] = {
      {"a third overlapping both kept", {{0, 60000, "a", ""}, {30000, 90000, "b", ""}}, {0, 30000}},
      {"five sixths: shorter dropped", {{10000, 60000, "b", ""}, {0, 60000, "a", ""}}, {0}},
      {"exactly the threshold kept", {{0, 40000, "a", ""}, {0, 20000, "b", ""}}, {0, 0}},
      {"equal lengths: the earlier kept", {{5000, 65000, "b", ""}, {0, 60000, "a", ""}}, {5000}},
      {"start order out", {{90000, 100000, "c", ""}, {0, 5000, "a", ""}, {50000, 51000, "b", ""}}, {0, 50000, 90000}},
  };
  for (const auto& c : cases) EXPECT_EQ(starts(edit::select_moments(c.candidates, 0.5f)), c.starts) << c.name;
  // Equal starts keep the longest-first order.
  EXPECT_EQ(edit::select_moments({{0, 20000, "short", ""}, {0, 40000, "long", ""}}, 0.5f)[0].title, "long");

  Transcript t{"english", {Segment{"", 0, 10000, {}}, Segment{"", 20000, 30000, {}}, Segment{"", 30000, 40000, {}}}};
  using W = std::pair<std::size_t, std::size_t>;
  EXPECT_EQ(edit::moment_window(t, {12000, 15000, "", ""}), (W{1, 2}));  // in a gap: the next segment
  EXPECT_EQ(edit::moment_window(t, {50000, 60000, "", ""}), (W{0, 3}));  // after the end: everything
  // Segment 2 starts just where the moment ends, and a touching boundary does not count as
  // overlap.
  EXPECT_EQ(edit::moment_window(t, {5000, 30000, "", ""}), (W{0, 2}));
  EXPECT_EQ(edit::moment_window(Transcript{}, {0, 1, "", ""}), (W{0, 0}));
}

// Ten segments of 10 s each: segment k covers [10 000·k, 10 000·k + 9 500).
Transcript ten_segments() {
  Transcript t{"english", {}};
  for (int k = 0; k < 10; ++k)
    t.segments.push_back(Segment{fmt::format("line {}", k), 10000 * k, 10000 * k + 9500, {}});
  return t;
}

class EditStage : public selection_test::CloudStageTest {
 protected:
  std::string video = fresh_id("video");
  // Replaced within a test to start a new job; the transcript belongs to the video and stays
  // usable.
  std::string job = fresh_id("job");

  void SetUp() override {
    CloudStageTest::SetUp();
    save_transcript(video, ten_segments());
  }
  // Returns void because ASSERT_TRUE needs it; a failure here leaves only this helper, and the
  // calling test goes on.
  void save_candidates(const std::vector<ClipCandidate>& candidates) {
    ASSERT_TRUE(pipeline::detect::write_candidates(video, job, candidates).has_value());
  }
  error::Result<void> run(domain::pipeline_config::EditingStyleConfig style = {}) {
    domain::pipeline_config::DetectionConfig detection{"talk", {15, 60}, "", std::nullopt};
    return edit::run_edit_stage(db(), video, job, detection, style, selection_test::cloud_model(), slot, {});
  }
};

// Each moment's first segment picks the answer: the moment at segment 0
// keeps 0..2, the one at 3 keeps 3..4 and gets B-roll, the one at 6 answers prose.
selection_test::Answer by_moment() {
  // Replies depend on the request text and not on a call count, so each moment gets its own answer
  // whatever order the requests arrive in.
  return [](const selection_test::Request& r) {
    if (r.user.starts_with("Moment transcript segments:\n#0 "))
      return selection_test::answer(R"({"analysis":"a","segments":[{"start_seg":0,"end_seg":2}],"emphasis":[1]})");
    if (r.user.starts_with("Moment transcript segments:\n#3 "))
      return selection_test::answer(
          R"({"segments":[{"start_seg":3,"end_seg":4}],"emphasis":[],"broll":[{"near_seg":4,"catalog":0,"because":"b"}]})");
    return selection_test::answer("I would keep all of it.");
  };
}

TEST_F(EditStage, PlansEveryMomentInStartOrder) {
  serve(by_moment());
  // Given out of order on purpose. "Repeat" shares 25 of 30 s with "First" and is the shorter, so
  // it is dropped before planning.
  save_candidates({{60000, 90000, "Third", "r3"}, {0, 30000, "First", "r1"}, {30000, 50000, "Second", "r2"},
                   {5000, 30000, "Repeat", "dropped"}});
  // Without a stored asset the catalogue would be empty, and the second moment's entry 0 would
  // have nothing to refer to.
  ASSERT_TRUE(store::asset::insert(db(), {store::asset::AssetKind::Footage, "Waves", "/x/waves.mp4", {}, 4000, true})
                  .has_value());
  domain::pipeline_config::EditingStyleConfig style;
  style.broll = true;
  style.sfx = true;
  ASSERT_TRUE(run(style).has_value());
  auto plan = edit::read_edit_plan(video, job).value().value();
  ASSERT_EQ(plan.size(), 3u);
  // Segments 0 to 2 end at 29500, and emphasis on segment 1 becomes its start, 10000. B-roll is
  // enabled, but this answer names none.
  EXPECT_EQ(json::record::write(plan[0]).value(),
            R"({"segments":[{"start_ms":0,"end_ms":29500}],"title":"First","reason":"r1","decisions":)"
            R"({"music_asset_id":null,"color_effect":"original","sfx":true,"broll":[],"emphasis_ms":[10000]}})");
  EXPECT_EQ(plan[1].segments, (std::vector<domain::time_range::TimeRange>{{30000, 49500}}));
  ASSERT_EQ(plan[1].decisions.broll.size(), 1u);
  // The insert sits at the start of segment 4.
  EXPECT_EQ(plan[1].decisions.broll[0].at_ms, 40000);
  // The prose answer is a plain cut: 30 s from the moment's start.
  EXPECT_EQ(plan[2].segments, (std::vector<domain::time_range::TimeRange>{{60000, 90000}}));
  const auto sent = requests();
  // One request for each surviving moment; the dropped repeat costs none.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].run_tag, "brolvek-edit-" + job);
  // The B-roll catalogue travels in the system message, while the moment's transcript is the user
  // message.
  EXPECT_NE(sent[0].system.find("0. Waves\n"), std::string::npos);
}

TEST_F(EditStage, ToleratedFailuresFallBackAndFailuresEndTheStage) {
  save_candidates({{0, 30000, "First", ""}, {30000, 50000, "Second", ""}, {60000, 90000, "Third", ""}});
  // Only the second moment's request fails. The third still gets prose and also ends as a plain
  // cut, yet the log says 1/3: the count covers failed requests, not unusable answers.
  serve([](const selection_test::Request& r) {
    if (r.user.starts_with("Moment transcript segments:\n#3 ")) return selection_test::rate_limited();
    return by_moment()(r);
  });
  testing::internal::CaptureStderr();
  auto ran = run();
  // Capture ends before the assertion below, which could otherwise leave the test with stderr
  // still redirected.
  auto log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran.has_value()) << ran.error().text;
  EXPECT_NE(log.find("[edit] 1/3 moments fell back to a plain cut\n"), std::string::npos) << log;
  // The end is the moment's own 50000, not the 49500 at which segment 4 stops.
  EXPECT_EQ(edit::read_edit_plan(video, job).value().value()[1].segments,
            (std::vector<domain::time_range::TimeRange>{{30000, 50000}}));

  job = fresh_id("job");
  save_candidates({{0, 30000, "First", ""}, {30000, 50000, "Second", ""}});
  // With no moment answered there is nothing to fall back beside: the stage returns the rate limit
  // error, logs no fallback and writes no plan.
  serve([](const selection_test::Request&) { return selection_test::rate_limited(); });
  testing::internal::CaptureStderr();
  ran = run();
  log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().llm.kind, error::LlmFailureKind::RateLimited);
  EXPECT_EQ(log.find("[edit]"), std::string::npos);
  EXPECT_FALSE(edit::read_edit_plan(video, job).value().has_value());

  // The same job is used again, as its candidates are still saved and the failed run left no plan.
  serve([](const selection_test::Request&) {
    return test_servers::error_reply(401, {{"error", {{"code", "invalid_api_key"}}}});
  });
  ran = run();
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().kind, error::ErrorKind::OpenAi);
  EXPECT_FALSE(edit::read_edit_plan(video, job).value().has_value());

  // This job has no candidates saved at all, which is an error, unlike the empty list saved for it
  // next.
  job = fresh_id("job");
  ran = run();
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error(), error::edit("candidate artifact missing \u2014 run detect first"));

  save_candidates({});
  // The server still replies 401, so success here shows that an empty list needs no model answer;
  // the plan is written as an empty array.
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(job_file(video, job, ArtifactKind::EditPlan), "[]");
}

}  // namespace
